#include "platform/linux/input/own_key_presses_x11.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace qw::platform::own_keys {

namespace {

using Clock = std::chrono::steady_clock;

// How long after a send its keys may still be ours when a reader sees them going down: the server
// has written the reader's events before it answers the sender, but the reader may take them in
// later. A user's key within it is told from ours by asking the server (sending_now).
constexpr Clock::duration AFTERGLOW = std::chrono::seconds(1);

std::atomic<int> sends_running{0};
std::atomic<std::uint64_t> sends_started{0};
std::atomic<Clock::rep> last_end{0};
// The keycodes ever sent, as bits; only ever added to (the paste sends the same two).
std::array<std::atomic<std::uint64_t>, 4> sent_keycodes{};

}  // namespace

void sending(std::initializer_list<KeyCode> keycodes)
{
    for (const KeyCode code : keycodes)
        sent_keycodes[code / 64].fetch_or(std::uint64_t{1} << (code % 64));
    // Running before begun: a reader that saw none running and then the count unchanged asked
    // before this send's keys.
    sends_running.fetch_add(1);
    sends_started.fetch_add(1);
}

void ended()
{
    last_end.store(Clock::now().time_since_epoch().count());
    sends_running.fetch_sub(1);
}

KeycodeSet ours_among(const KeycodeSet& went_down)
{
    if (went_down.none())
        return {};
    KeycodeSet sent;
    for (std::size_t word = 0; word < sent_keycodes.size(); ++word)
        sent |= KeycodeSet(sent_keycodes[word].load()) << (word * 64);
    if ((went_down & sent).none())
        return {};
    const bool lately = sends_running.load() > 0 ||
                        Clock::now() - Clock::time_point(Clock::duration(last_end.load())) < AFTERGLOW;
    return lately ? went_down & sent : KeycodeSet{};
}

bool sending_now()
{
    return sends_running.load() > 0;
}

std::uint64_t sends_begun()
{
    return sends_started.load();
}

}  // namespace qw::platform::own_keys
