/*
 * Creates each auxiliary dialog as a fixed-size, dark, centred page window on first request, and
 * afterwards only shows it again, so its page keeps its state between openings. open_aux_window
 * installs on_aux_window_event as the window's handler, capturing an owned copy of the label
 * because the view passed in may not outlive the call.
 */
#include "shell/aux_windows.h"

#include "shell/bridge.h"

namespace qw {

void open_aux_window(std::string_view label, std::string_view page, double width, double height)
{
    if (get_window(label)) {
        (void)platform::show_window(label);
        (void)platform::unminimize_window(label);
        (void)platform::focus_window(label);
        return;
    }
    platform::WindowOptions options = page_window_options(label, page, width, height);
    options.resizable = false;
    options.minimizable = false;
    options.maximizable = false;
    options.theme = platform::WindowTheme::Dark;
    options.centered = true;
    options.background = {{28, 28, 30, 255}};
    // When creation fails, no handler is installed; a later call tries again, as get_window still
    // finds no window.
    if (!platform::create_page_window(options))
        return;
    (void)platform::set_window_event_handler(
        label, [own_label = std::string(label)](platform::WindowEvent& event) { on_aux_window_event(own_label, event); });
    (void)platform::focus_window(label);
}

void on_aux_window_event(const std::string& label, platform::WindowEvent& event)
{
    if (event.kind != platform::WindowEventKind::CloseRequested)
        return;
    event.prevent_close();
    if (get_window(label))
        (void)platform::hide_window(label);
}

}  // namespace qw
