// Key polling on X11, on a connection of our own so the poller never competes with the UI
// thread for a display. The key state is kept from the X input extension's raw key events: a
// refresh only takes in what the server has already sent, without a request or a wait, where
// asking with XQueryKeymap would cost a round trip (and a wake-up of the server) every poll.
// Raw events reach us whatever window has the focus and whoever grabs the keyboard (from
// version 2.1 on); auto-repeat makes none, so a held key stays down until its release arrives.
// Between polls the thread sleeps on the connection's socket, so a poll that finds nothing new
// and no key down costs no call at all. The sleep is an epoll wait on the socket and on an
// eventfd for ending it: the set keeps its registrations from one sleep to the next, where a
// poll of the two would set up and take down a wait on each every 15 ms (a fifth more CPU per
// sleep, measured against a plain sleep).
#include "platform/key_state.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/linux/input/keyboard_mapping_x11.h"
#include "platform/linux/input/own_display_x11.h"
#include "platform/linux/input/own_key_presses_x11.h"

namespace qw::platform {

namespace {

using Clock = std::chrono::steady_clock;

class X11KeyState final : public KeyState {
public:
    X11KeyState(std::unique_ptr<LossTolerantDisplay> connection, int sleep_fd, int wake_fd,
                const KeyReaderOptions& options)
        : connection_(std::move(connection))
        , display_(connection_->get())
        , mapping_(display_)
        , check_interval_(options.check_interval)
        , sleep_fd_(sleep_fd)
        , wake_fd_(wake_fd)
    {
        if (options.reading == KeyReading::FromKeyEvents && select_raw_key_events())
            reading_ = KeyReading::FromKeyEvents;
        // The starting state, and the point from which the events count.
        ask_server();
        (void)take_events();
    }

    ~X11KeyState() override
    {
        ::close(sleep_fd_);
        ::close(wake_fd_);
    }
    X11KeyState(const X11KeyState&) = delete;
    X11KeyState& operator=(const X11KeyState&) = delete;

    bool refresh() override
    {
        if (connection_->lost())
            return false;
        const bool nothing_arrived = std::exchange(nothing_arrived_, false);
        // The snapshot is still true: every change of the keyboard comes as an event, and the
        // check below is only due while a key is down.
        if (nothing_arrived && reading_ == KeyReading::FromKeyEvents && down_.none())
            return true;
        const KeycodeSet before = down_;
        const bool none_down_before = down_.none();
        const bool out_of_step = !take_events();
        // Checked against the server while a key is down, where a lost release would leave it
        // stuck (a recording without end, or a chord that never ends), from one interval after
        // the first press on; a keyboard with nothing down costs no question at all.
        const auto now = Clock::now();
        if (none_down_before || down_.none())
            next_check_ = now + check_interval_;
        if (reading_ == KeyReading::AskEachRefresh || out_of_step || now >= next_check_) {
            ask_server();
            // The answer's round trip may have read later events off the socket, where a wait
            // would not see them: take them in now.
            if (!take_events()) {
                ask_server();
                (void)take_events();
            }
        }
        // Our own paste's keys stay ours until they are seen up, or until the server says
        // they are the user's.
        ours_down_ = (ours_down_ | own_keys::ours_among(down_ & ~before)) & down_;
        if (ours_down_.any() && !connection_->lost())
            settle_own_keys();
        if (connection_->lost()) {
            down_.reset();
            ours_down_.reset();
            return false;
        }
        return true;
    }

    void wait(std::chrono::milliseconds timeout) override
    {
        if (connection_->lost()) {
            // A lost connection's socket stays readable (or is closed): only the wake-up counts.
            if (!socket_left_) {
                (void)::epoll_ctl(sleep_fd_, EPOLL_CTL_DEL, ConnectionNumber(display_), nullptr);
                socket_left_ = true;
            }
        } else if (QLength(display_) > 0) {
            // Events already read off the socket (by an earlier call) would not end the sleep.
            return;
        }
        epoll_event ready[2];
        const int count = ::epoll_wait(sleep_fd_, ready, 2, static_cast<int>(timeout.count()));
        // Interrupted or failed: a refresh that reads is the safe way on.
        nothing_arrived_ = count == 0;
    }

    void end_waits() override
    {
        const std::uint64_t one = 1;
        // Only a full counter can refuse the write, and a full counter wakes every wait already.
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    bool is_down(std::uint32_t virtual_key) const override
    {
        return (down_ & ~ours_down_ & mapping_.keycodes(virtual_key)).any();
    }

    bool any_down() const override { return down_.any(); }

    bool other_key_down(std::uint32_t virtual_key, std::span<const std::uint32_t> exempt) const override
    {
        KeycodeSet ignored = mapping_.keycodes(virtual_key);
        for (const std::uint32_t key : exempt)
            ignored |= mapping_.keycodes(key);
        return (down_ & ~ignored & ~ours_down_).any();
    }

    KeyReading reading() const override { return reading_; }

private:
    // Takes in every event the server has sent (a non-blocking read; no request goes out), and
    // follows a new keyboard mapping. False when a key event cannot be right against what we
    // hold, so the state must be asked for.
    bool take_events()
    {
        bool in_step = true;
        for (;;) {
            bool mapping_changed = false;
            XEventsQueued(display_, QueuedAfterReading);
            while (XEventsQueued(display_, QueuedAlready) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (mapping_.announces_change(event))
                    mapping_changed = true;
                else if (!take_raw_key_event(event))
                    in_step = false;
            }
            if (!mapping_changed || connection_->lost())
                return in_step;
            // Reading the new mapping takes round trips, which may read further events.
            mapping_.rebuild();
        }
    }

    // Raw key events of the core keyboard (the one XQueryKeymap reports, so the two never
    // disagree), on the root window. False when the server cannot send them.
    bool select_raw_key_events()
    {
        int event_base = 0;
        int error_base = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event_base, &error_base))
            return false;
        // A client that says 2.0 gets no raw events while another client grabs the keyboard
        // (an open menu, a game).
        int major = 2;
        int minor = 2;
        if (XIQueryVersion(display_, &major, &minor) != Success || (major == 2 && minor < 1))
            return false;

        int pointer = 0;
        if (!XIGetClientPointer(display_, None, &pointer))
            return false;
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(display_, pointer, &count);
        if (info == nullptr)
            return false;
        keyboard_ = count == 1 ? info->attachment : 0;
        XIFreeDeviceInfo(info);
        if (keyboard_ == 0)
            return false;

        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{keyboard_, sizeof bits, bits};
        return XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1) == Success;
    }

    // Applies a raw key event; false when it cannot be right against what we hold (the release
    // of a key we have as up), so the state must be asked for.
    bool take_raw_key_event(XEvent& event)
    {
        XGenericEventCookie& cookie = event.xcookie;
        if (cookie.type != GenericEvent || cookie.extension != xi_opcode_ || !XGetEventData(display_, &cookie))
            return true;
        bool in_step = true;
        const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
        // An event from before the last XQueryKeymap is already in its answer: the server
        // stamps events with the last request it had read.
        if (cookie.serial >= asked_at_serial_ && raw->deviceid == keyboard_ && raw->detail >= 0
            && raw->detail < int(down_.size())) {
            if (cookie.evtype == XI_RawKeyPress) {
                down_.set(raw->detail);
            } else if (cookie.evtype == XI_RawKeyRelease) {
                in_step = down_.test(raw->detail);
                down_.reset(raw->detail);
            }
        }
        XFreeEventData(display_, &cookie);
        return in_step;
    }

    // Once no send of ours runs, the server has taken all of its releases: a key of ours it
    // still has down was pressed by the user (during the send or just after it). One round trip,
    // only while a key that may be ours is down.
    void settle_own_keys()
    {
        const std::uint64_t begun = own_keys::sends_begun();
        if (own_keys::sending_now())
            return;
        ask_server();
        if (!take_events()) {
            ask_server();
            (void)take_events();
        }
        // A send that began meanwhile may be in the answer: its keys stay ours until seen up.
        ours_down_ = own_keys::sends_begun() == begun ? KeycodeSet{} : ours_down_ & down_;
    }

    void ask_server()
    {
        asked_at_serial_ = NextRequest(display_);
        next_check_ = Clock::now() + check_interval_;
        down_ = keys_down_now(display_);
    }

    std::unique_ptr<LossTolerantDisplay> connection_;
    Display* display_;
    KeyboardMapping mapping_;
    // Nothing is known to get past the raw events; the check against XQueryKeymap bounds what an
    // unknown gap could do to a held key to this long.
    Clock::duration check_interval_;
    KeyReading reading_ = KeyReading::AskEachRefresh;
    int xi_opcode_ = -1;
    int keyboard_ = 0;  // the core keyboard's master device
    unsigned long asked_at_serial_ = 0;
    Clock::time_point next_check_;
    KeycodeSet down_;
    KeycodeSet ours_down_;  // of down_, the keys of a paste of ours: neither pressed nor a chord
    int sleep_fd_;  // the epoll set of the socket and wake_fd_
    int wake_fd_;   // an eventfd: end_waits makes it readable for good
    bool socket_left_ = false;      // the lost connection's socket was taken out of the set
    bool nothing_arrived_ = false;  // the last wait ended by its time-out
};

}  // namespace

std::expected<std::unique_ptr<KeyState>, std::string> open_key_state(const KeyReaderOptions& options)
{
    auto connection = LossTolerantDisplay::open();
    if (!connection)
        return std::unexpected(connection.error());
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int sleep_fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event readable{};
    readable.events = EPOLLIN;
    if (wake_fd < 0 || sleep_fd < 0 || ::epoll_ctl(sleep_fd, EPOLL_CTL_ADD, wake_fd, &readable) != 0 ||
        ::epoll_ctl(sleep_fd, EPOLL_CTL_ADD, ConnectionNumber((*connection)->get()), &readable) != 0) {
        const std::string reason = std::strerror(errno);
        for (const int fd : {wake_fd, sleep_fd})
            if (fd >= 0)
                ::close(fd);
        return std::unexpected("Tastenabfrage kann nicht warten: " + reason);
    }
    return std::make_unique<X11KeyState>(std::move(*connection), sleep_fd, wake_fd, options);
}

}  // namespace qw::platform
