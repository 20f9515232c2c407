// Counting the frames a window shows: a connection of its own asks the X server's Damage
// extension to report each change of the window's content and counts the reports over a span
// (after each report the damage is taken back, so the next change reports again). Changes that
// come faster than the reports are read count once, as the screen would show them once. One
// thread.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

namespace qw::bench {

class WindowFrames {
public:
    explicit WindowFrames(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str()))
    {
        int error_base = 0;
        if (display_ != nullptr && !XDamageQueryExtension(display_, &event_base_, &error_base)) {
            XCloseDisplay(display_);
            display_ = nullptr;
        }
    }
    ~WindowFrames()
    {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    WindowFrames(const WindowFrames&) = delete;
    WindowFrames& operator=(const WindowFrames&) = delete;

    // The changes of the window's content per second over the span; nullopt without the
    // extension or the window.
    std::optional<double> per_second(unsigned long window, std::chrono::milliseconds span)
    {
        if (display_ == nullptr || window == 0)
            return std::nullopt;
        const Damage damage = XDamageCreate(display_, window, XDamageReportNonEmpty);
        XSync(display_, False);
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const auto end = start + span;
        long frames = 0;
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != event_base_ + XDamageNotify)
                    continue;
                ++frames;
                XDamageSubtract(display_, damage, None, None);
            }
            XFlush(display_);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0)
                break;
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            (void)::poll(&connection, 1, int(left.count()));
        }
        XDamageDestroy(display_, damage);
        XSync(display_, False);
        return double(frames) / std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    Display* display_;
    int event_base_ = 0;
};

}  // namespace qw::bench
