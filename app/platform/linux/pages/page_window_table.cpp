// The table of page windows by label, and what is kept per window besides its widgets.
#include <map>

#include "platform/linux/pages/page_window.h"

namespace qw::platform {

namespace {

// Touched on the UI thread only.
std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows;

}  // namespace

PageWindow* find_window(std::string_view label)
{
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

void add_window(std::unique_ptr<PageWindow> window)
{
    std::string label = window->label;
    windows.emplace(std::move(label), std::move(window));
}

void forget_window(std::string_view label)
{
    if (auto it = windows.find(label); it != windows.end())
        windows.erase(it);
}

WebKitWebView* any_page_view()
{
    for (const auto& [label, other] : windows)
        if (other->view != nullptr)
            return other->view;
    return nullptr;
}

bool window_exists(std::string_view label)
{
    return with_window(label, [](PageWindow&) { return true; });
}

bool set_window_event_handler(std::string_view label, WindowEventHandler handler)
{
    return with_window(label, [handler = std::move(handler)](PageWindow& window) mutable {
        window.on_event = std::move(handler);
        return true;
    });
}

}  // namespace qw::platform
