// The XDG autostart entry. The program path goes into the Exec line quoted by the rules of
// desktop entries, so no character of a path can add an argument or a field code.
#include "platform/autostart.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/data_paths.h"

namespace qw::platform {

namespace {

// Inside double quotes the Exec rules escape ", `, $ and \ with a backslash, and % doubles;
// the string rules of the file then escape each backslash once more.
std::string exec_quoted(const std::string& path)
{
    std::string quoted = "\"";
    for (char c : path) {
        switch (c) {
        case '"':
        case '`':
        case '$':
            quoted += "\\\\";
            quoted += c;
            break;
        case '\\':
            quoted += "\\\\\\\\";
            break;
        case '%':
            quoted += "%%";
            break;
        case '\n':
            quoted += "\\n";
            break;
        default:
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

}  // namespace

std::string autostart_entry_text(const std::filesystem::path& program)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quenlo Whisper\n"
           "Comment=Diktat per Tastendruck\n"
           "Exec=" + exec_quoted(program.string()) + " --autostart\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& program)
{
    auto entry = autostart_entry_path();
    if (!entry)
        return std::unexpected(std::string("kein Konfigurationsordner bekannt"));
    std::error_code error;
    std::filesystem::create_directories(entry->parent_path(), error);
    if (error)
        return std::unexpected(entry->parent_path().string() + ": " + error.message());
    const std::filesystem::path temporary = entry->string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << autostart_entry_text(program);
        out.flush();
        if (!out)
            return std::unexpected(temporary.string() + ": nicht schreibbar");
    }
    std::filesystem::rename(temporary, *entry, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return std::unexpected(entry->string() + ": " + error.message());
    }
    return {};
}

std::expected<void, std::string> remove_autostart_entry()
{
    auto entry = autostart_entry_path();
    if (!entry)
        return {};
    std::error_code error;
    std::filesystem::remove(*entry, error);
    if (error)
        return std::unexpected(entry->string() + ": " + error.message());
    return {};
}

}  // namespace qw::platform
