// PNG bytes to a GdkPixbuf, on the UI thread.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>

namespace qw::platform {

// A new reference, or null when the bytes are not a PNG image GdkPixbuf can read.
inline GdkPixbuf* pixbuf_from_png(std::span<const std::uint8_t> bytes)
{
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr)
        return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && written)
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr)
        g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace qw::platform
