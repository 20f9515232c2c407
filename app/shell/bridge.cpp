/*
 * Wraps the platform layer for the shell's windows: base window options with each label's bridge
 * script, existence checks, script evaluation, opening addresses, paths and sound settings, and
 * the ordered shutdown.
 */
#include "shell/bridge.h"

#include <unistd.h>

#include "core/data/log.h"
#include "core/meeting/meeting.h"
#include "core/product.h"
#include "platform/open_path.h"
#include "platform/single_instance.h"
#include "platform/system_opener.h"
#include "platform/ui_thread.h"

namespace qw {

std::string bridge_script(std::string_view label)
{
    // For the label "panel", the page's postMessage(m) invokes the command "ui" with
    // {fenster:'panel',msg:m}, which dispatch_ui_command receives.
    return "window.webkit={messageHandlers:{quenlo:{postMessage:function(m){try{" +
           std::string(platform::PAGE_INVOKE_FUNCTION) + "('ui',{fenster:'" + std::string(label) +
           "',msg:m})}catch(e){}}}}};";
}

platform::WindowOptions page_window_options(std::string_view label, std::string_view page, double width, double height)
{
    platform::WindowOptions options;
    options.label = std::string(label);
    options.page = std::string(page);
    options.title = std::string(PRODUCT_NAME);
    options.width = width;
    options.height = height;
    options.init_script = bridge_script(label);
    return options;
}

bool get_window(std::string_view label)
{
    return platform::window_exists(label);
}

void eval_in_window(std::string_view label, std::string script)
{
    platform::eval_script(label, std::move(script));
}

void open_url(std::string_view url)
{
    (void)platform::open_url(url);
}

bool open_microphone_settings()
{
    auto opened = platform::open_sound_settings();
    if (!opened)
        log_line("Toneinstellungen nicht geöffnet (" + opened.error() + ")");
    return opened.has_value();
}

void open_path(const std::filesystem::path& path)
{
    platform::open_path(path);
}

void app_exit(int code)
{
    // A start from now on must not be handed to an instance that is going away.
    platform::stop_taking_later_starts();
    save_meeting_before_exit();
    // Later starts are refused and the meeting is saved before the loop is asked to end; if that
    // request returns false, _exit skips all further teardown.
    if (!platform::request_exit(code))
        ::_exit(0);
}

}  // namespace qw
