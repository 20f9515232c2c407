#include "platform/data_paths.h"

#include <cstdlib>
#include <string_view>

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

namespace qw::platform {

namespace {

constexpr const char* DATA_FOLDER_NAME = "Quenlo Whisper";
constexpr const char* AUTOSTART_FILE_NAME = "quenlo-whisper.desktop";

// An environment value that can serve as a folder: set, non-empty and valid UTF-8.
std::optional<std::filesystem::path> folder_from_env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    if (!g_utf8_validate(value, -1, nullptr))
        return std::nullopt;
    return std::filesystem::path(value);
}

// $XDG_CONFIG_HOME when it is absolute (the base directory rules ignore relative values),
// else the home folder's ".config".
std::optional<std::filesystem::path> config_home()
{
    if (auto xdg = folder_from_env("XDG_CONFIG_HOME"); xdg && xdg->is_absolute())
        return xdg;
    if (auto home = home_folder())
        return *home / ".config";
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_folder()
{
    if (auto home = folder_from_env("HOME"); home && home->is_absolute())
        return home;
    // Not getpwuid_r's buffer dance: the entry is copied at once, and a start reads it once or twice.
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/' || !g_utf8_validate(user->pw_dir, -1, nullptr))
        return std::nullopt;
    return std::filesystem::path(user->pw_dir);
}

std::optional<std::filesystem::path> data_folder()
{
    if (auto appdata = folder_from_env("APPDATA"))
        return *appdata / DATA_FOLDER_NAME;
    // Never a shared folder such as /tmp: another user could make the folder there first and
    // have the history, the log and the key written into files of theirs.
    if (auto config = config_home())
        return *config / DATA_FOLDER_NAME;
    return std::nullopt;
}

std::optional<std::filesystem::path> autostart_entry_path()
{
    auto config = config_home();
    if (!config)
        return std::nullopt;
    return *config / "autostart" / AUTOSTART_FILE_NAME;
}

std::optional<std::filesystem::path> documents_dir()
{
    // GLib reads ~/.config/user-dirs.dirs once per process and returns null when the user has
    // no documents entry there; the string belongs to GLib, so it is copied at once.
    if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        documents != nullptr && *documents != '\0')
        return std::filesystem::path(documents);
    if (auto home = home_folder())
        return *home / "Documents";
    return std::nullopt;
}

}  // namespace qw::platform
