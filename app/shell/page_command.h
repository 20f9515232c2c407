// What the pages ask of the backend: the one page command "ui" carries a message object from a
// window's page; each message runs on a thread of its own (the panel's height reports excepted)
// and acts on AppState, the windows and the dialogs' replies (window.quenlo.init).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/page_windows.h"

namespace qw {

// The longest argument object a page may send; anything longer is refused and logged.
inline constexpr std::size_t MAX_PAGE_MESSAGE_BYTES = 1 << 20;

// The handler of page commands (UI thread): "ui" with a text "fenster" and any "msg" starts a
// page-message thread and resolves at once (the panel's "groesse" is taken at once, in order);
// other commands are not handled; a malformed call is rejected. The window is the one whose
// page called, whatever "fenster" says.
platform::PageCommandResult dispatch_ui_command(platform::PageCommand command);

// Thread body: handle_page_message, then the thread ends.
void page_message_thread(std::string fenster, nlohmann::json msg);

// Acts on one message of one window. Never on the UI thread.
void handle_page_message(std::string_view fenster, const nlohmann::json& msg);

// The fields of a message, each with its default when absent or of another JSON type.
[[nodiscard]] std::string read_wert(const nlohmann::json& msg);
[[nodiscard]] std::string read_text(const nlohmann::json& msg, std::string_view field);
[[nodiscard]] bool read_an(const nlohmann::json& msg);
[[nodiscard]] std::uint64_t read_index(const nlohmann::json& msg);
[[nodiscard]] double read_h(const nlohmann::json& msg);

// The dialogs' initial data as the reply script sends it.
[[nodiscard]] std::string apikey_init_script(bool has_key);
[[nodiscard]] std::string about_init_script();

}  // namespace qw
