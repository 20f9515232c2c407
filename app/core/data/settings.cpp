#include "core/data/settings.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/capture/push_to_talk_ids.h"
#include "core/data/file_read.h"
#include "core/data/private_files.h"
#include "core/text/utf8_text.h"
#include "platform/data_paths.h"

namespace qw {

namespace {

constexpr const char* SETTINGS_FILE_NAME = "einstellungen.json";
constexpr const char* SETTINGS_TEMP_NAME = "einstellungen.json.tmp";
constexpr const char* SETTINGS_DEFECT_NAME = "einstellungen.json.defekt";
constexpr const char* DEFAULT_TASTE = "control_rechts";

// Set by load_settings when "einstellungen.json" existed but could not be read. The next save
// keeps that file aside before replacing it, so a damaged file never takes the history with it.
std::atomic<bool> unreadable_file_on_disk{false};

std::string serialize(const Cfg& settings)
{
    using ordered = nlohmann::ordered_json;
    ordered history = ordered::array();
    for (const Eintrag& entry : settings.verlauf)
        history.push_back(ordered{{"text", entry.text}, {"zeit", entry.zeit}, {"datum", entry.datum}});
    ordered document = {
        {"taste", settings.taste},     {"sprache", settings.sprache}, {"korrektur", settings.korrektur},
        {"einfuegen", settings.einfuegen}, {"verlauf", std::move(history)},
    };
    // Texts from the outside may hold broken UTF-8; they are repaired rather than dropping the save.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool write_new_file(const std::filesystem::path& path, std::string_view text)
{
    int fd = open_private_file(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t result = ::write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0) {
            ::close(fd);
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    // The rename below must never put a file in place whose content is not yet on disk.
    bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

// Keeps the unreadable settings file as "einstellungen.json.defekt" (replacing an older one).
// True when it is kept or no longer there; false leaves the caller to not replace it.
bool keep_unreadable_file(const std::filesystem::path& path, const std::filesystem::path& defect)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    ::unlink(defect.c_str());
    if (::link(path.c_str(), defect.c_str()) == 0)
        return true;
    return ::rename(path.c_str(), defect.c_str()) == 0;
}

}  // namespace

Cfg default_settings()
{
    return Cfg {};
}

Cfg load_settings()
{
    std::filesystem::path path = data_dir() / SETTINGS_FILE_NAME;
    const std::expected<std::string, int> text = read_whole_file(path);

    Cfg settings = default_settings();
    bool unreadable = !text && text.error() != ENOENT;
    if (text) {
        std::expected<Cfg, std::string> parsed =
            !first_invalid_utf8(*text) ? parse_settings(*text) : std::unexpected(std::string("kein UTF-8"));
        if (parsed)
            settings = std::move(*parsed);
        else
            unreadable = true;
    }
    unreadable_file_on_disk.store(unreadable);

    if (!is_push_to_talk_key_id(settings.taste))
        settings.taste = DEFAULT_TASTE;
    return settings;
}

void save_settings(const Cfg& settings)
{
    std::filesystem::path folder = data_dir();
    std::filesystem::path path = folder / SETTINGS_FILE_NAME;
    std::filesystem::path temp = folder / SETTINGS_TEMP_NAME;

    if (!write_new_file(temp, serialize(settings)))
        return;
    if (unreadable_file_on_disk.load()) {
        if (!keep_unreadable_file(path, folder / SETTINGS_DEFECT_NAME))
            return;  // the temporary file stays, as after a failed move
        unreadable_file_on_disk.store(false);
    }
    (void)::rename(temp.c_str(), path.c_str());
}

std::filesystem::path data_dir()
{
    // Without a folder of this user's the start was refused; should anything still ask, it gets
    // a place where nothing can be created, as with a folder that could not be created.
    std::filesystem::path folder = platform::data_folder().value_or("/dev/null/Quenlo Whisper");
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    // The folder holds the history and the protected key, so only its owner may look inside.
    create_private_folder(folder);
    return folder;
}

bool autostart_enabled()
{
    std::optional<std::filesystem::path> entry = platform::autostart_entry_path();
    if (!entry)
        return false;
    std::error_code ignored;
    return std::filesystem::is_regular_file(*entry, ignored);
}

}  // namespace qw
