#include "platform/linux/input/own_display_x11.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace qw::platform {

namespace {

// Xlib has one I/O error handler for the whole process; ours lets the connections registered
// here through and hands every other one to the handler that was there before (Xlib's or
// GTK's, both of which end the process). GTK installs its own when it opens a display after us;
// our connections then end the process again, as everything does when the X server dies.
std::mutex tolerant_mutex;
std::unordered_set<Display*> tolerant;  // guarded by tolerant_mutex
std::atomic<XIOErrorHandler> earlier_handler{nullptr};
std::once_flag handler_installed;

int on_io_error(Display* display)
{
    {
        std::lock_guard lock(tolerant_mutex);
        if (tolerant.contains(display))
            return 0;  // Xlib goes on to the connection's exit handler, which only marks the loss
    }
    const XIOErrorHandler earlier = earlier_handler.load();
    return earlier != nullptr ? earlier(display) : 0;
}

}  // namespace

std::expected<Display*, std::string> open_own_display()
{
    Display* display = XOpenDisplay(nullptr);
    if (display != nullptr)
        return display;
    const char* name = std::getenv("DISPLAY");
    return std::unexpected(std::string("Keine Verbindung zum X-Server (DISPLAY=") + (name ? name : "") + ")");
}

std::expected<std::unique_ptr<LossTolerantDisplay>, std::string> LossTolerantDisplay::open()
{
    auto display = open_own_display();
    if (!display)
        return std::unexpected(display.error());
    std::call_once(handler_installed, [] { earlier_handler = XSetIOErrorHandler(on_io_error); });
    return std::unique_ptr<LossTolerantDisplay>(new LossTolerantDisplay(*display));
}

LossTolerantDisplay::LossTolerantDisplay(Display* display)
    : display_(display)
{
    {
        std::lock_guard lock(tolerant_mutex);
        tolerant.insert(display_);
    }
    XSetIOErrorExitHandler(
        display_, [](Display*, void* self) { static_cast<LossTolerantDisplay*>(self)->lost_ = true; }, this);
}

LossTolerantDisplay::~LossTolerantDisplay()
{
    // Still registered while closing: a loss found on the way out must not end the process.
    XCloseDisplay(display_);
    std::lock_guard lock(tolerant_mutex);
    tolerant.erase(display_);
}

}  // namespace qw::platform
