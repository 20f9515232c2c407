// The files compiled into the program: the nine page assets the windows load, and the artwork
// the shell uses itself (tray images, the window icon at several sizes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/page_windows.h"

namespace qw {

struct EmbeddedFile {
    std::string_view key;
    std::span<const std::uint8_t> bytes;
};

// Keyed by the file name with a leading "/", e.g. "/panel.html".
extern const std::array<EmbeddedFile, 9> EMBEDDED_ASSETS;
// Keyed by the file name: "tray-idle.png", "tray-active.png", "icon-16.png" … "icon-64.png".
extern const std::array<EmbeddedFile, 7> EMBEDDED_ARTWORK;

// The asset for a requested path with the content type of its extension; nullopt when no key
// matches exactly.
[[nodiscard]] std::optional<platform::PageAsset> find_page_asset(std::string_view path);

// An artwork file by name; empty when there is none.
[[nodiscard]] std::span<const std::uint8_t> artwork(std::string_view name);

// The tray images: a white mark on a dark tile (idle), on a violet tile (recording, meeting).
[[nodiscard]] std::span<const std::uint8_t> tray_icon_idle();
[[nodiscard]] std::span<const std::uint8_t> tray_icon_active();

}  // namespace qw
