// Microphone opens and sound output while no sound server answers: a key held and released over
// and over must not make the process grow, and a server that starts later must be found by the
// next open. A real PulseAudio (started here) plays the server that appears.
#include "platform/audio_capture.h"
#include "platform/sound_output.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer replaces the allocator; gcc 12 ships no header for this call of it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "session_services.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bytes the process has allocated and not freed, on every thread.
std::size_t allocated_bytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A failed open that keeps about 20 KB would show as 2 MB here; what a hundred opens may
// legitimately leave behind (caches of the libraries, allocator slack) stays far below.
constexpr int OPENS = 100;
constexpr std::size_t ALLOWED_GROWTH = 256 * 1024;

class SoundServerAbsent : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The address a user's session would name, with nobody behind it (yet).
        ::setenv("PULSE_SERVER", ("unix:" + (folder_ / "sound-server").string()).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
        ::setenv("PULSE_COOKIE", (folder_ / "cookie").c_str(), 1);
    }

    qw::test::ScopedEnvironment saved_{"PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_COOKIE"};
    qw::test::TempDir folder_;
};

TEST_F(SoundServerAbsent, RepeatedMicrophoneOpensDoNotGrowMemory)
{
    for (int i = 0; i < 5; ++i)  // first use: libraries loaded, configuration read and cached
        ASSERT_FALSE(qw::platform::default_input_device());
    const std::size_t before = allocated_bytes();
    for (int i = 0; i < OPENS; ++i)
        ASSERT_FALSE(qw::platform::default_input_device());
    const std::size_t after = allocated_bytes();
    EXPECT_LT(after, before + ALLOWED_GROWTH) << "grew by " << (after - before) / OPENS << " bytes per open";
}

// Plays silent cues with no server to take them, then ends the process: with 0 when memory
// stayed flat, with 1 and the growth on standard error when it did not.
[[noreturn]] void play_cues_then_exit()
{
    // The player reads the image after the call returns, as late as the end of the process, so
    // it lives as long as the process (as the cue images do).
    static const std::vector<std::uint8_t>& image = *new std::vector<std::uint8_t>([] {
        // A valid WAV image of 1,600 silent samples (16 kHz mono 16-bit).
        std::vector<std::uint8_t> bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                           16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0, 0x7D, 0, 0,
                                           2, 0, 16, 0, 'd', 'a', 't', 'a', 0x80, 0x0C, 0, 0};
        bytes.resize(44 + 3200, 0);
        const std::uint32_t riff = 36 + 3200;
        for (int i = 0; i < 4; ++i)
            bytes[4 + i] = std::uint8_t(riff >> (8 * i));
        return bytes;
    }());
    // The player works on a thread of its own and takes only the newest sound, so every cue
    // is given time to fail before the next one comes.
    auto play_and_settle = [&] {
        qw::platform::play_wav_async(image);
        std::this_thread::sleep_for(30ms);
    };
    for (int i = 0; i < 5; ++i)
        play_and_settle();
    const std::size_t before = allocated_bytes();
    for (int i = 0; i < OPENS; ++i)
        play_and_settle();
    const std::size_t after = allocated_bytes();
    if (after >= before + ALLOWED_GROWTH) {
        std::fprintf(stderr, "grew by %zu bytes per cue\n", (after - before) / OPENS);
        std::_Exit(1);
    }
    std::_Exit(0);  // ends the player's thread with the process, wherever it is
}

TEST_F(SoundServerAbsent, RepeatedCuesDoNotGrowMemory)
{
    // The player's thread lives as long as its process and reads the session's environment at
    // every open, so the cues play in a child process that has ended before this test gives back
    // the environment and removes its folder. An open after that would look for the user's own
    // server and leave a pulse folder in the runner's home and in /tmp.
    EXPECT_EXIT(play_cues_then_exit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SoundServerAbsent, AServerThatStartsLaterIsFoundByTheNextOpen)
{
    ASSERT_FALSE(qw::platform::default_input_device());
    ASSERT_FALSE(qw::platform::default_input_device());

    // The sound server comes up at the address the session names.
    qw::test::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    ASSERT_TRUE(pulse.add_default_virtual_microphone("virtmic"));
    qw::test::Environment client = pulse.env();
    const std::string address = client.at("PULSE_SERVER");
    client.erase("PULSE_SERVER");
    qw::test::export_environment(client);
    fs::create_symlink(address.substr(address.find(':') + 1), folder_ / "sound-server");

    auto device = qw::platform::default_input_device();
    ASSERT_TRUE(device) << device.error();
    EXPECT_TRUE((*device)->name().has_value());
}

}  // namespace
