// GDK speaks logical pixels; the application sizes windows in logical pixels and places them and
// reads monitors in physical ones.
#include "platform/linux/pages/page_window_geometry_gtk.h"

#include "platform/linux/pages/screen_geometry.h"

namespace qw::platform {

namespace {

// The toolkit's integer scale factor of the window, the ratio of physical to logical pixels.
int window_scale(const PageWindow& window)
{
    return gtk_widget_get_scale_factor(window.window);
}

std::optional<Monitor> monitor_record(GdkMonitor* monitor)
{
    // No monitor gives no record; one found is handed to to_physical_monitor for its
    // physical-pixel record.
    if (monitor == nullptr)
        return std::nullopt;
    return to_physical_monitor(monitor);
}

}  // namespace

void fix_size(PageWindow& window, int width, int height)
{
    // Resizable windows get no size hints here, so their size follows only the view's size request
    // and the window's resize.
    if (window.resizable)
        return;
    GdkGeometry size{};
    size.min_width = size.max_width = width;
    size.min_height = size.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window.window), nullptr, &size,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void apply_input_shape(PageWindow& window)
{
    GdkWindow* gdk_window = gtk_widget_get_window(window.window);
    if (gdk_window == nullptr || !window.ignore_mouse)
        return;
    // An empty region: no point of the window takes input, so clicks reach whatever lies beneath.
    // Before the window is realized there is no GdkWindow and nothing happens; the realize handler
    // calls this again.
    cairo_region_t* nothing = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk_window, nothing, 0, 0);
    cairo_region_destroy(nothing);
}

bool set_window_size(std::string_view label, double logical_width, double logical_height)
{
    return with_window(label, [logical_width, logical_height](PageWindow& window) {
        // Logical sizes are truncated toward zero: 300.7 becomes 300.
        const int width = static_cast<int>(logical_width);
        const int height = static_cast<int>(logical_height);
        // The new hints go first: with the old equal minimum and maximum still set, the resize
        // would be held at the old size.
        fix_size(window, width, height);
        gtk_widget_set_size_request(GTK_WIDGET(window.view), width, height);
        gtk_window_resize(GTK_WINDOW(window.window), width, height);
        return true;
    });
}

bool set_window_position(std::string_view label, int physical_x, int physical_y)
{
    return with_window(label, [physical_x, physical_y](PageWindow& window) {
        const int scale = window_scale(window);
        // Physical coordinates become logical by integer division: x 1001 at scale 2 is placed at
        // 500.
        gtk_window_move(GTK_WINDOW(window.window), physical_x / scale, physical_y / scale);
        return true;
    });
}

bool set_ignore_mouse(std::string_view label)
{
    return with_window(label, [](PageWindow& window) {
        window.ignore_mouse = true;
        apply_input_shape(window);
        return true;
    });
}

std::optional<Monitor> monitor_at_point(double physical_x, double physical_y)
{
    // No record when no monitor contains the point or the UI thread does not run.
    return ask_ui_thread<std::optional<Monitor>>([physical_x, physical_y]() -> std::optional<Monitor> {
               return monitor_record(monitor_containing(physical_x, physical_y));
           })
        .value_or(std::nullopt);
}

std::optional<Monitor> monitor_of_window(std::string_view label)
{
    return ask_ui_thread<std::optional<Monitor>>([label = std::string(label)]() -> std::optional<Monitor> {
               PageWindow* window = find_window(label);
               if (window == nullptr || window->window == nullptr)
                   return std::nullopt;
               GdkWindow* gdk_window = gtk_widget_get_window(window->window);
               // A window not yet realized has no GdkWindow and so no monitor.
               if (gdk_window == nullptr)
                   return std::nullopt;
               return monitor_record(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window));
           })
        .value_or(std::nullopt);
}

}  // namespace qw::platform
