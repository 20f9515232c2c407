/*
 * Looks up compiled-in files by a linear scan of the two fixed tables, matching keys exactly, case
 * included, and derives a page asset's content type from its key's extension.
 */
#include "shell/embedded_assets.h"

namespace qw {

namespace {

std::string_view content_type_of(std::string_view key)
{
    // "/panel.html" gives HTML with UTF-8; a key with any other extension gets the generic binary
    // type.
    if (key.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (key.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (key.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (key.ends_with(".png"))
        return "image/png";
    return "application/octet-stream";
}

}  // namespace

std::optional<platform::PageAsset> find_page_asset(std::string_view path)
{
    for (const EmbeddedFile& file : EMBEDDED_ASSETS) {
        if (file.key == path)
            return platform::PageAsset{file.bytes, content_type_of(file.key)};
    }
    return std::nullopt;
}

std::span<const std::uint8_t> artwork(std::string_view name)
{
    for (const EmbeddedFile& file : EMBEDDED_ARTWORK) {
        if (file.key == name)
            return file.bytes;
    }
    // An empty span here also makes the tray image functions return empty.
    return {};
}

std::span<const std::uint8_t> tray_icon_idle()
{
    return artwork("tray-idle.png");
}

std::span<const std::uint8_t> tray_icon_active()
{
    return artwork("tray-active.png");
}

}  // namespace qw
