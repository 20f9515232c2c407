// GDK speaks logical pixels (a whole-number scale on X11); the application places windows in
// physical pixels. Conversions between the two, on the UI thread.
#pragma once

#include <gdk/gdk.h>

#include "platform/page_windows.h"

namespace qw::platform {

// The monitor's work area in physical pixels and its scale factor.
inline Monitor to_physical_monitor(GdkMonitor* monitor)
{
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return {area.x * scale, area.y * scale, area.width * scale, area.height * scale, double(scale)};
}

// The monitor whose rectangle holds the physical point, or null when none does.
inline GdkMonitor* monitor_containing(double physical_x, double physical_y)
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return nullptr;
    for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle bounds{};
        gdk_monitor_get_geometry(monitor, &bounds);
        const double scale = gdk_monitor_get_scale_factor(monitor);
        const double x = physical_x / scale;
        const double y = physical_y / scale;
        if (x >= bounds.x && x < bounds.x + bounds.width && y >= bounds.y && y < bounds.y + bounds.height)
            return monitor;
    }
    return nullptr;
}

}  // namespace qw::platform
