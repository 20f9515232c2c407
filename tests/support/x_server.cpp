#include "x_server.h"

#include <csignal>
#include <thread>

namespace qw::test {

using namespace std::chrono_literals;

XServer::XServer(std::chrono::milliseconds deadline, const std::string& screen)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    // -displayfd makes Xvfb take the first free display number and print it on our stdout. The
    // server dies with the thread that started it, also when a ctest time-out kills the test
    // program before its destructors run (its window manager, compositor and tray end with it).
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{
        "setpriv", "--pdeathsig", "KILL", "--", "Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    std::string number;
    while (std::chrono::steady_clock::now() < until) {
        const std::string out = xvfb_->stdout_text();
        if (const auto end = out.find('\n'); end != std::string::npos) {
            number = out.substr(0, end);
            break;
        }
        if (!xvfb_->running()) {
            error_ = "Xvfb ended: " + xvfb_->stderr_text();
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (number.empty()) {
        error_ = "Xvfb printed no display number in time";
        return;
    }
    display_ = ":" + number;

    while (std::chrono::steady_clock::now() < until) {
        Child probe({"xdpyinfo", "-display", display_});
        if (probe.wait(5s) == 0) {
            ok_ = true;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    error_ = "xdpyinfo never reached " + display_;
}

XServer::~XServer()
{
    if (!xvfb_)
        return;
    xvfb_->signal(SIGTERM);
    if (!xvfb_->wait(5s))
        xvfb_->signal(SIGKILL);
    xvfb_->wait(5s);
}

}  // namespace qw::test
