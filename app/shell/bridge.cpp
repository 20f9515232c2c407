#include "shell/bridge.h"

#include <unistd.h>

#include "platform/open_path.h"
#include "platform/system_opener.h"
#include "platform/ui_thread.h"
#include "platform/web_windows.h"

namespace qw {

std::string bridge_script(std::string_view label)
{
    return "window.webkit={messageHandlers:{quenlo:{postMessage:function(m){try{" +
           std::string(platform::PAGE_INVOKE_FUNCTION) + "('ui',{fenster:'" + std::string(label) +
           "',msg:m})}catch(e){}}}}};";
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

void open_microphone_settings()
{
    (void)platform::open_sound_settings();
}

void open_path(const std::filesystem::path& path)
{
    platform::open_path(path);
}

void app_exit(int code)
{
    if (!platform::request_exit(code))
        ::_exit(0);
}

}  // namespace qw
