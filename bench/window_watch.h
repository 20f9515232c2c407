// Watching windows come up on an X server by its events, without walking the window tree: a
// connection of its own follows the windows created after it opened (and the windows they are
// put into, such as a window manager's frame or a tray's socket) and looks at them only when the
// server reports something about them. The time of a match is when the event that made it came
// in. One thread.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace qw::bench {

struct WatchedWindow {
    Window id = 0;
    std::string role;      // WM_WINDOW_ROLE
    std::string res_name;  // the first part of WM_CLASS
    bool viewable = false;
    int width = 0;
    int height = 0;
};

class WindowWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit WindowWatch(const std::string& display_name)
        : display_(XOpenDisplay(display_name.c_str()))
    {
        if (display_ == nullptr)
            return;
        // Windows may go between an event and the look at them.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        role_atom_ = XInternAtom(display_, "WM_WINDOW_ROLE", False);
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~WindowWatch()
    {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    bool ok() const { return display_ != nullptr; }

    using Match = std::function<bool(const WatchedWindow&)>;

    // Waits until each of the first `required` checks (all by default) has matched a window
    // created since the watch began; for each check, the time of the event after which it first
    // did (nullopt for those still unmatched when the tests' patience ended, or when the
    // required ones had matched).
    std::vector<std::optional<Clock::time_point>> wait_for(const std::vector<Match>& checks,
                                                           std::size_t required = SIZE_MAX)
    {
        required = std::min(required, checks.size());
        const Clock::time_point deadline = qw::test::patience_ends();
        std::vector<std::optional<Clock::time_point>> seen(checks.size());
        if (display_ == nullptr)
            return seen;
        for (;;) {
            std::set<Window> concerned;
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                take(event, concerned);
            }
            const auto when = Clock::now();
            for (Window id : concerned) {
                auto found = windows_.find(id);
                if (found == windows_.end())
                    continue;
                look_at(found->second);
                for (std::size_t i = 0; i < checks.size(); ++i)
                    if (!seen[i] && checks[i](found->second))
                        seen[i] = when;
            }
            if (std::all_of(seen.begin(), seen.begin() + std::ptrdiff_t(required),
                            [](const auto& time) { return time.has_value(); }))
                return seen;
            // Looking at the windows took round trips, which may have read further events off
            // the socket into the queue, where waiting on the socket would not see them.
            if (QLength(display_) > 0)
                continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return seen;
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            (void)::poll(&connection, 1, int(left.count()));
        }
    }

private:
    void follow(Window window)
    {
        if (window == 0 || window == DefaultRootWindow(display_) || followed_.contains(window))
            return;
        followed_.insert(window);
        XSelectInput(display_, window, StructureNotifyMask | SubstructureNotifyMask | PropertyChangeMask);
    }

    // Notes what the event changes and which of our windows may look different now.
    void take(const XEvent& event, std::set<Window>& concerned)
    {
        switch (event.type) {
        case CreateNotify:
            windows_[event.xcreatewindow.window].id = event.xcreatewindow.window;
            parents_[event.xcreatewindow.window] = event.xcreatewindow.parent;
            follow(event.xcreatewindow.window);
            concerned.insert(event.xcreatewindow.window);
            return;
        case ReparentNotify:
            // Mapped or not, the new parent decides whether the window can be seen.
            parents_[event.xreparent.window] = event.xreparent.parent;
            follow(event.xreparent.parent);
            concerned.insert(event.xreparent.window);
            return;
        case MapNotify:
        case UnmapNotify: {
            // Whatever lies inside the window is seen or hidden with it.
            const Window changed = event.type == MapNotify ? event.xmap.window : event.xunmap.window;
            for (const auto& [id, window] : windows_)
                if (inside(id, changed))
                    concerned.insert(id);
            return;
        }
        case ConfigureNotify:
            concerned.insert(event.xconfigure.window);
            return;
        case PropertyNotify: {
            // A program may name its window after it made it (the tray icon's gets its class
            // then): what changed is read again at the next look.
            auto found = windows_.find(event.xproperty.window);
            if (found != windows_.end() && event.xproperty.atom == XA_WM_CLASS)
                found->second.res_name.clear();
            if (found != windows_.end() && event.xproperty.atom == role_atom_)
                found->second.role.clear();
            concerned.insert(event.xproperty.window);
            return;
        }
        case DestroyNotify:
            windows_.erase(event.xdestroywindow.window);
            followed_.erase(event.xdestroywindow.window);
            parents_.erase(event.xdestroywindow.window);
            return;
        default:
            return;
        }
    }

    // Whether the window is the other one or lies (as far as we know) inside it.
    bool inside(Window window, Window other) const
    {
        for (int depth = 0; window != 0 && depth < 16; ++depth) {
            if (window == other)
                return true;
            auto parent = parents_.find(window);
            window = parent == parents_.end() ? 0 : parent->second;
        }
        return false;
    }

    void look_at(WatchedWindow& window)
    {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, window.id, &attributes))
            return;
        window.viewable = attributes.map_state == IsViewable;
        window.width = attributes.width;
        window.height = attributes.height;
        if (window.res_name.empty()) {
            XClassHint hint{};
            if (XGetClassHint(display_, window.id, &hint)) {
                window.res_name = hint.res_name != nullptr ? hint.res_name : "";
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        }
        if (window.role.empty()) {
            XTextProperty text{};
            if (XGetTextProperty(display_, window.id, &text, role_atom_) && text.value != nullptr) {
                window.role.assign(reinterpret_cast<const char*>(text.value), text.nitems);
                XFree(text.value);
            }
        }
    }

    Display* display_;
    Atom role_atom_ = None;
    std::map<Window, WatchedWindow> windows_;  // created since the watch began
    std::map<Window, Window> parents_;         // as the events told
    std::set<Window> followed_;
};

}  // namespace qw::bench
