#include "platform/open_path.h"

#include <gio/gio.h>

#include "platform/linux/process/child_environment.h"

namespace qw::platform {

void open_path(const std::filesystem::path& path)
{
    // A relative path would be resolved against whatever the handler's working folder is.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        return;

    // g_filename_to_uri escapes every byte that could change the meaning of the URI.
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    if (uri == nullptr)
        return;
    GError* launch_error = nullptr;
    GAppLaunchContext* context = new_child_launch_context();
    g_app_info_launch_default_for_uri(uri, context, &launch_error);
    g_object_unref(context);
    if (launch_error != nullptr)
        g_error_free(launch_error);
    g_free(uri);
}

}  // namespace qw::platform
