#include "x_server.h"

#include <csignal>

namespace qw::test {

XServer::XServer(const std::string& screen)
{
    // -displayfd makes Xvfb take the first free display number and print it on our stdout. The
    // server dies with the thread that started it, also when a ctest time-out kills the test
    // program before its destructors run (its window manager, compositor and tray end with it).
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{
        "setpriv", "--pdeathsig", "KILL", "--", "Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    std::string number;
    const bool printed = eventually([&] {
        const std::string out = xvfb_->stdout_text();
        if (const auto end = out.find('\n'); end != std::string::npos)
            number = out.substr(0, end);
        return !number.empty() || !xvfb_->running();
    });
    if (number.empty()) {
        error_ = printed ? "Xvfb ended: " + xvfb_->stderr_text() : "Xvfb printed no display number";
        return;
    }
    display_ = ":" + number;

    if (!eventually([&] { return Child({"xdpyinfo", "-display", display_}).wait() == 0; })) {
        error_ = "xdpyinfo never reached " + display_;
        return;
    }
    ok_ = true;
}

XServer::~XServer()
{
    if (xvfb_)
        xvfb_->stop();
}

}  // namespace qw::test
