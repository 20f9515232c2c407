// Default handlers through GIO; settings programs are started directly, without a shell.
#include "platform/system_opener.h"

#include <gio/gio.h>

#include <array>
#include <string>
#include <vector>

#include "external_programs.h"
#include "platform/linux/process/child_environment.h"

namespace qw::platform {

namespace {

// Any other scheme, or a string without one, is refused before a handler is looked up.
constexpr std::array<std::string_view, 4> OPENABLE_SCHEMES = {"http", "https", "mailto", "tel"};

// The sound settings of the common desktops, most specific first.
const std::vector<std::vector<const char*>> SOUND_SETTINGS_PROGRAMS = {
    {listed_program("gnome-control-center"), "sound"},
    {listed_program("pavucontrol")},
    {listed_program("pavucontrol-qt")},
    {listed_program("systemsettings"), "kcm_pulseaudio"},
    {listed_program("xfce4-mixer")},
};

bool scheme_allowed(std::string_view url)
{
    // g_uri_parse_scheme returns null when the string has no valid scheme; the result is compared
    // in lowercase, so "HTTPS:" passes.
    gchar* scheme = g_uri_parse_scheme(std::string(url).c_str());
    if (scheme == nullptr)
        return false;
    gchar* lower = g_ascii_strdown(scheme, -1);
    const std::string_view name(lower);
    bool allowed = false;
    for (std::string_view openable : OPENABLE_SCHEMES)
        allowed = allowed || name == openable;
    g_free(lower);
    g_free(scheme);
    return allowed;
}

// {"a", "b"} gives "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

// True only when a default handler was started; the error text is dropped.
bool open_url(std::string_view url)
{
    if (!scheme_allowed(url))
        return false;
    GError* error = nullptr;
    GAppLaunchContext* context = new_child_launch_context();
    const bool started = g_app_info_launch_default_for_uri(std::string(url).c_str(), context, &error);
    g_object_unref(context);
    if (error != nullptr)
        g_error_free(error);
    return started;
}

// Tries the programs in list order and stops at the first that starts; the rest are never tried.
// When none starts, the reason names the ones that failed and then the ones not found.
std::expected<void, std::string> open_sound_settings()
{
    std::vector<std::string> missing;
    std::vector<std::string> failed;
    std::vector<std::string> environment = child_environment();
    // envp points into environment's strings, so environment has to outlive every spawn.
    std::vector<char*> envp = environment_pointers(environment);
    for (const auto& command : SOUND_SETTINGS_PROGRAMS) {
        // argv[0] becomes the full path found in PATH, so no shell is involved in the lookup.
        gchar* program = g_find_program_in_path(command.front());
        if (program == nullptr) {
            missing.emplace_back(command.front());
            continue;
        }
        std::vector<gchar*> argv{program};
        for (std::size_t i = 1; i < command.size(); ++i)
            argv.push_back(const_cast<gchar*>(command[i]));
        // g_spawn_async needs a null-terminated argv.
        argv.push_back(nullptr);
        GError* error = nullptr;
        const bool started = g_spawn_async(nullptr, argv.data(), envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
        if (error != nullptr) {
            failed.push_back(std::string(command.front()) + ": " + error->message);
            g_error_free(error);
        } else if (!started) {
            failed.emplace_back(command.front());
        }
        // Freed before returning as well, so the found path never leaks.
        g_free(program);
        if (started)
            return {};
    }
    std::string reason;
    if (!failed.empty())
        reason = "nicht gestartet: " + joined(failed);
    if (!missing.empty())
        reason += (reason.empty() ? "" : "; ") + std::string("nicht gefunden: ") + joined(missing);
    return std::unexpected(reason);
}

}  // namespace qw::platform
