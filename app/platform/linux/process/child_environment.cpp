/*
 * Builds the environment handed to child programs by copying this process's own and dropping the
 * variable page_drawing_variable names. child_environment and environment_pointers serve
 * fork-and-exec callers, while new_child_launch_context gives GIO launches the same removal.
 */
#include "platform/linux/process/child_environment.h"

#include <string_view>

#include <unistd.h>

namespace qw::platform {

std::vector<std::string> child_environment()
{
    const char* left_out = page_drawing_variable();
    // Matching "NAME=" rather than "NAME" keeps a variable whose name merely begins the same way.
    const std::string prefix = left_out != nullptr ? std::string(left_out) + "=" : std::string();
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!prefix.empty() && std::string_view(*entry).starts_with(prefix))
            continue;
        entries.emplace_back(*entry);
    }
    return entries;
}

std::vector<char*> environment_pointers(std::vector<std::string>& entries)
{
    std::vector<char*> pointers;
    // The pointers stay valid only while entries lives unchanged; the extra slot holds exec's
    // terminating null.
    pointers.reserve(entries.size() + 1);
    for (std::string& entry : entries)
        pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}

GAppLaunchContext* new_child_launch_context()
{
    GAppLaunchContext* context = g_app_launch_context_new();
    if (const char* left_out = page_drawing_variable())
        g_app_launch_context_unsetenv(context, left_out);
    return context;
}

}  // namespace qw::platform
