// The name and icon the desktop shows for the program's windows.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/linux/pages/png_image.h"
#include "platform/page_windows.h"
#include "platform/ui_thread.h"

namespace qw::platform {

// Each view is copied into a std::string first, because GLib takes null-terminated strings and a
// string_view need not end in one.
void set_application_identity(std::string_view display_name, std::string_view program_name)
{
    g_set_prgname(std::string(program_name).c_str());
    g_set_application_name(std::string(display_name).c_str());
}

void set_default_window_icon(std::span<const std::span<const std::uint8_t>> png_images)
{
    // The images are copied before posting, because the spans only view the caller's bytes, which
    // may be gone when the UI thread runs the task.
    std::vector<std::vector<std::uint8_t>> copies;
    for (auto image : png_images)
        copies.emplace_back(image.begin(), image.end());
    (void)run_on_ui_thread([copies = std::move(copies)] {
        GList* icons = nullptr;
        for (const auto& bytes : copies) {
            // An image that pixbuf_from_png cannot read is left out instead of ending the list.
            if (GdkPixbuf* pixbuf = pixbuf_from_png(bytes))
                icons = g_list_append(icons, pixbuf);
        }
        // GTK keeps its own references to the icons, so the list and the references taken here are
        // released right after.
        gtk_window_set_default_icon_list(icons);
        g_list_free_full(icons, g_object_unref);
    });
}

}  // namespace qw::platform
