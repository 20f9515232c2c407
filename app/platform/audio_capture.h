// Microphone input: the system's default input device in its own default format.
// The capture layer calls the data callback on a capture thread of its own for every input
// buffer; the callbacks must not close the stream. Devices and streams are used by one thread
// at a time (the microphone thread that opened them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qw::platform {

// The ten sample kinds a device can report; the capture layer only converts what the device
// itself cannot deliver in one of them.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... as used in messages.
[[nodiscard]] std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0;  // Hz
    std::uint32_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// Interleaved samples of the stream's format: frame_count frames of `channels` samples each.
using InputDataCallback = std::function<void(const void* samples, std::size_t frame_count)>;
// A failure of the running stream, in the capture layer's own words; called at most once.
using InputErrorCallback = std::function<void(std::string_view error)>;

// An open input stream. Destroying it stops capture first and closes it afterwards; once the
// destructor returns no callback runs any more. Never destroy it from one of its callbacks.
class InputStream {
public:
    virtual ~InputStream() = default;
    [[nodiscard]] virtual std::expected<void, std::string> start() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    // Sample rate, channel count and sample format the device uses by default.
    [[nodiscard]] virtual std::expected<InputConfig, std::string> default_config() = 0;
    // The name the desktop shows for the device; nullopt when it cannot be read.
    [[nodiscard]] virtual std::optional<std::string> name() = 0;
    // A stream with exactly this configuration and the layer's default buffer size; not started.
    [[nodiscard]] virtual std::expected<std::unique_ptr<InputStream>, std::string>
    build_stream(const InputConfig& config, InputDataCallback on_data, InputErrorCallback on_error) = 0;
};

// The system's default input device; an error when there is none or it cannot be asked for.
[[nodiscard]] std::expected<std::unique_ptr<InputDevice>, std::string> default_input_device();

}  // namespace qw::platform
