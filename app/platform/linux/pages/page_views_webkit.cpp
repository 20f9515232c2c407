// All pages share one web process (each view is related to one that exists): a process per page
// would cost its memory and its idle wake-ups for pages this small. Should that process end, each
// page is loaded again in a process of its own (views are related only when they are made).
#include "platform/linux/pages/page_views_webkit.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/pages/page_window.h"
#include "platform/page_windows.h"

namespace qw::platform {

namespace {

constexpr const char* PAGE_SCHEME = "quenlo";

// How often the web process measures its own memory use (it reads its whole memory map for it,
// a few tens of milliseconds of CPU); the browser engine's default is every 30 s. Pages this
// small never come near its limits.
constexpr double MEMORY_CHECK_SECONDS = 300.0;

// Touched on the UI thread only.
WebKitWebContext* web_context = nullptr;

// Set once before the first window; read on the UI thread.
std::mutex assets_mutex;
PageAssetLookup asset_lookup;  // guarded by assets_mutex

void serve_page_asset(WebKitURISchemeRequest* request, gpointer)
{
    PageAssetLookup lookup;
    {
        std::lock_guard lock(assets_mutex);
        lookup = asset_lookup;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<PageAsset> asset;
    if (lookup && path != nullptr)
        asset = lookup(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The table lives as long as the program, so the stream may read it in place.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                                static_cast<gssize>(asset->bytes.size()), nullptr);
    const std::string content_type(asset->content_type);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), content_type.c_str());
    g_object_unref(stream);
}

WebKitWebContext* context()
{
    if (web_context != nullptr)
        return web_context;
    // Nothing of the pages is kept on disk: no cache, no cookies, no local storage.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, MEMORY_CHECK_SECONDS);
    web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, PAGE_SCHEME, serve_page_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    return web_context;
}

// Pages never navigate anywhere but to the embedded pages, and never open windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
    const std::string uri = webkit_uri_request_get_uri(request);
    if (uri.starts_with(PAGE_BASE_URL) || uri == "about:blank")
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A page whose process crashed or was killed is loaded again, so the window never stays blank;
// the page announces itself anew and the backend sends it its state.
void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer)
{
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        webkit_web_view_reload(view);
}

}  // namespace

void set_page_assets(PageAssetLookup lookup)
{
    std::lock_guard lock(assets_mutex);
    asset_lookup = std::move(lookup);
}

WebKitWebView* new_page_view(WebKitUserContentManager* content)
{
    // A view related to another one runs its page in that one's web process.
    WebKitWebView* related = any_page_view();
    auto* view = WEBKIT_WEB_VIEW(related != nullptr
                                     ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", content, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                                    "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Canvases draw on the CPU: with accelerated canvases, the software GL that desktops without
    // a graphics driver fall back to crashes the pages' process on a busy machine (every page
    // then loads anew, blank for a moment and its animations restarted). The pages' canvases are
    // small layers of sparks.
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    // The hardware-acceleration policy stays at its default, so drawing stays composited: without
    // compositing, half-transparent pixels of a transparent page pile up from frame to frame.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_process_ended), nullptr);
    return view;
}

}  // namespace qw::platform
