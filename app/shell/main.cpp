// quenlo-whisper: the desktop application. The main thread becomes the UI thread and runs the
// event loop for the life of the process; setup_app builds everything else once it is ready.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/log.h"
#include "core/data/private_files.h"
#include "core/http/http_client.h"
#include "core/product.h"
#include "platform/page_windows.h"
#include "platform/single_instance.h"
#include "platform/ui_thread.h"
#include "shell/panel.h"
#include "shell/setup.h"

namespace {

using namespace qw;

[[noreturn]] void fail(std::string_view prefix, const std::string& error)
{
    std::fprintf(stderr, "%.*s%s\n", int(prefix.size()), prefix.data(), error.c_str());
    std::fflush(stderr);
    ::_exit(1);
}

// A later start of the program. The platform calls this on the UI thread as an action of its own,
// after the event in hand, and lets the later start end only once this has returned: so the
// panel is shown here, not in one more queued action that an ending loop could drop.
void on_second_instance(platform::SecondStart)
{
    show_panel();
}

int app_main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bool autostart_flag = false;
    for (const std::string& arg : args)
        autostart_flag = autostart_flag || arg == "--autostart";

    // Nothing is written before the data folder is known to be this user's alone: what an earlier
    // version left readable to others (the history, the log) is closed to them, and a folder of
    // another user (made first where this user's would be) is refused.
    if (auto folder = secure_data_folder(); !folder)
        fail("Quenlo Whisper konnte nicht starten: ", folder.error());
    log_line(std::string(PRODUCT_NAME) + " " + std::string(PRODUCT_VERSION) + " (Linux) startet · " +
             std::string(COPYRIGHT_LINE));
    // The engine is tied to us by the parent-death signal it gets at its start; nothing to create here.

    platform::SingleInstanceOptions instance;
    instance.identifier = std::string(PRODUCT_IDENTIFIER);
    instance.args = args;
    instance.on_second_start = on_second_instance;
    auto role = platform::claim_single_instance(std::move(instance));
    if (!role)
        fail("Quenlo Whisper konnte nicht starten: ", role.error());
    if (*role == platform::InstanceRole::HandedOver)
        return 0;

    http::initialise();
    platform::set_application_identity(PRODUCT_NAME, PACKAGE_NAME);
    configure_window_shell();
    auto code = platform::run_ui_loop([autostart_flag] {
        if (auto setup = setup_app(autostart_flag); !setup)
            fail("Failed to setup app: ", setup.error());
    });
    if (!code)
        fail("Quenlo Whisper konnte nicht starten: ", code.error());
    return *code;
}

}  // namespace

int main(int argc, char** argv)
{
    qw::platform::prepare_page_drawing();
    // Background threads run until the very end: leave without running static destructors
    // under them. Everything the application writes is written through at once.
    const int code = app_main(argc, argv);
    std::fflush(nullptr);
    ::_exit(code);
}
