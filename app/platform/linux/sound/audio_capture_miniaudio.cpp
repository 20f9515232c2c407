// Microphone input through miniaudio (PulseAudio on the desktop, ALSA where there is no sound
// server). Each device query and each stream has its own audio context, so a restarted sound
// server is picked up by the next open.
#include "platform/audio_capture.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "platform/linux/sound/miniaudio_context.h"
#include "platform/linux/sound/pulse_connection.h"
#include "platform/thread_name.h"

namespace qw::platform {

std::string_view sample_format_name(SampleFormat format)
{
    switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    }
    return "?";
}

namespace {

std::string describe(ma_result result)
{
    return ma_result_description(result);
}

// The PulseAudio stream states and the few libpulse calls the error watch needs. miniaudio loads
// libpulse at run time, so they are looked up in the library it already opened.
constexpr int PA_STREAM_FAILED_STATE = 3;
constexpr int PA_STREAM_TERMINATED_STATE = 4;
using PaStreamNotify = void (*)(void* stream, void* user_data);
using PaSetStateCallback = void (*)(void* stream, PaStreamNotify callback, void* user_data);
using PaGetState = int (*)(void* stream);
using PaGetContext = void* (*)(void* stream);
using PaContextErrno = int (*)(void* context);
using PaStrerror = const char* (*)(int error);

struct PulseWatch {
    PaGetState get_state = nullptr;
    PaGetContext get_context = nullptr;
    PaContextErrno context_errno = nullptr;
    PaStrerror strerror = nullptr;
};

class MiniaudioStream final : public InputStream {
public:
    MiniaudioStream(std::shared_ptr<MiniaudioContext> context, InputDataCallback on_data, InputErrorCallback on_error)
        : context_(std::move(context))
        , on_data_(std::move(on_data))
        , on_error_(std::move(on_error))
    {
    }

    ~MiniaudioStream() override
    {
        if (!initialised_)
            return;
        closing_.store(true);
        // Stop first: uninit on a running stream can hang on some sound servers.
        ma_device_stop(&device_);
        ma_device_uninit(&device_);
    }

    std::expected<void, std::string> init(const ma_device_config& base, const ma_device_id* id)
    {
        ma_device_config config = base;
        config.capture.pDeviceID = id;
        config.dataCallback = &MiniaudioStream::data_callback;
        config.notificationCallback = &MiniaudioStream::notification_callback;
        config.pUserData = this;
        if (const ma_result result = init_named_device(*context_, config, device_, CAPTURE_THREAD_NAME);
            result != MA_SUCCESS)
            return std::unexpected(describe(result));
        initialised_ = true;
        watch_pulse_stream();
        return {};
    }

    std::expected<void, std::string> start() override
    {
        if (const ma_result result = ma_device_start(&device_); result != MA_SUCCESS)
            return std::unexpected(describe(result));
        return {};
    }

private:
    static void data_callback(ma_device* device, void*, const void* input, ma_uint32 frame_count)
    {
        auto* self = static_cast<MiniaudioStream*>(device->pUserData);
        if (input != nullptr)
            self->on_data_(input, frame_count);
    }

    static void notification_callback(const ma_device_notification* notification)
    {
        auto* self = static_cast<MiniaudioStream*>(notification->pDevice->pUserData);
        // PulseAudio reports suspension as "stopped"; its real failures arrive through the
        // stream state watch instead.
        if (notification->type != ma_device_notification_type_stopped || self->pulse_watched_)
            return;
        self->report("Aufnahmegerät unerwartet gestoppt");
    }

    static void pulse_state_callback(void* stream, void* user_data)
    {
        auto* self = static_cast<MiniaudioStream*>(user_data);
        const int state = self->pulse_.get_state(stream);
        if (state != PA_STREAM_FAILED_STATE && state != PA_STREAM_TERMINATED_STATE)
            return;
        const int error = self->pulse_.context_errno(self->pulse_.get_context(stream));
        self->report(std::string("Aufnahmestrom abgebrochen: ") + self->pulse_.strerror(error));
    }

    void report(std::string_view error)
    {
        if (closing_.load() || reported_.exchange(true))
            return;
        on_error_(error);
    }

    // Runs before the stream starts, while nothing else touches the PulseAudio objects.
    void watch_pulse_stream()
    {
        if (context_->context.backend != ma_backend_pulseaudio || context_->context.pulse.pulseSO == nullptr
            || device_.pulse.pStreamCapture == nullptr)
            return;
        void* library = context_->context.pulse.pulseSO;
        auto set_state_callback = reinterpret_cast<PaSetStateCallback>(dlsym(library, "pa_stream_set_state_callback"));
        pulse_.get_state = reinterpret_cast<PaGetState>(dlsym(library, "pa_stream_get_state"));
        pulse_.get_context = reinterpret_cast<PaGetContext>(dlsym(library, "pa_stream_get_context"));
        pulse_.context_errno = reinterpret_cast<PaContextErrno>(dlsym(library, "pa_context_errno"));
        pulse_.strerror = reinterpret_cast<PaStrerror>(dlsym(library, "pa_strerror"));
        if (!set_state_callback || !pulse_.get_state || !pulse_.get_context || !pulse_.context_errno || !pulse_.strerror)
            return;
        set_state_callback(device_.pulse.pStreamCapture, &MiniaudioStream::pulse_state_callback, this);
        pulse_watched_ = true;
    }

    std::shared_ptr<MiniaudioContext> context_;
    InputDataCallback on_data_;
    InputErrorCallback on_error_;
    ma_device device_{};
    bool initialised_ = false;
    bool pulse_watched_ = false;
    PulseWatch pulse_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> reported_{false};
};

// What a device that accepts any rate or channel count is opened with.
constexpr ma_uint32 FALLBACK_SAMPLE_RATE = 48'000;
constexpr ma_uint32 FALLBACK_CHANNELS = 2;

std::optional<ma_format> to_miniaudio(SampleFormat format)
{
    switch (format) {
    case SampleFormat::U8: return ma_format_u8;
    case SampleFormat::I16: return ma_format_s16;
    case SampleFormat::I32: return ma_format_s32;
    case SampleFormat::F32: return ma_format_f32;
    default: return std::nullopt;
    }
}

class MiniaudioDevice final : public InputDevice {
public:
    MiniaudioDevice(std::shared_ptr<MiniaudioContext> context, const ma_device_info& info)
        : context_(std::move(context))
        , info_(info)
    {
    }

    std::expected<InputConfig, std::string> default_config() override
    {
        if (info_.nativeDataFormatCount == 0)
            return std::unexpected(std::string("Das Gerät nennt kein Standardformat"));
        const auto& native = info_.nativeDataFormats[0];
        InputConfig config;
        config.sample_rate = native.sampleRate != 0 ? native.sampleRate : FALLBACK_SAMPLE_RATE;
        config.channels = native.channels != 0 ? native.channels : FALLBACK_CHANNELS;
        switch (native.format) {
        case ma_format_u8: config.format = SampleFormat::U8; break;
        case ma_format_s16: config.format = SampleFormat::I16; break;
        // Packed 24-bit samples widen to 32 bits without loss.
        case ma_format_s24: config.format = SampleFormat::I32; break;
        case ma_format_s32: config.format = SampleFormat::I32; break;
        // A device format the layer has no name for (A-law, big-endian, ...) is converted by
        // the sound server, to floating point.
        default: config.format = SampleFormat::F32; break;
        }
        return config;
    }

    std::optional<std::string> name() override
    {
        if (info_.name[0] == '\0')
            return std::nullopt;
        return std::string(info_.name);
    }

    std::expected<std::unique_ptr<InputStream>, std::string>
    build_stream(const InputConfig& config, InputDataCallback on_data, InputErrorCallback on_error) override
    {
        const auto format = to_miniaudio(config.format);
        if (!format)
            return std::unexpected("Format " + std::string(sample_format_name(config.format))
                                   + " kann nicht aufgenommen werden");
        ma_device_config device_config = ma_device_config_init(ma_device_type_capture);
        device_config.capture.format = *format;
        device_config.capture.channels = config.channels;
        device_config.sampleRate = config.sample_rate;
        auto stream = std::make_unique<MiniaudioStream>(context_, std::move(on_data), std::move(on_error));
        if (auto ok = stream->init(device_config, &info_.id); !ok)
            return std::unexpected(ok.error());
        return stream;
    }

private:
    std::shared_ptr<MiniaudioContext> context_;
    ma_device_info info_;
};

}  // namespace

std::expected<std::unique_ptr<InputDevice>, std::string> default_input_device()
{
    // The default source is asked for by name: the library's own query for "the default source"
    // crashes when there is none.
    std::optional<std::string> pulse_source;
    if (auto pulse = PulseConnection::open()) {
        const std::optional<PulseSource> source = pulse->default_source();
        // A monitor records what the speakers play; PulseAudio makes one the default source
        // when there is no microphone, and it must never be taken for one.
        if (!source || source->monitor)
            return std::unexpected(describe(MA_NO_DEVICE));
        pulse_source = source->name;
    }
    auto context = new_miniaudio_context(pulse_source ? PulseAudio::Try : PulseAudio::Skip);
    if (!context)
        return std::unexpected(context.error());
    ma_context* audio = &(*context)->context;
    ma_device_id source_id{};
    const ma_device_id* id = nullptr;
    if (audio->backend == ma_backend_pulseaudio && pulse_source) {
        pulse_source->copy(source_id.pulse, sizeof source_id.pulse - 1);
        id = &source_id;
    }
    ma_device_info info{};
    if (const ma_result result = ma_context_get_device_info(audio, ma_device_type_capture, id, &info);
        result != MA_SUCCESS)
        return std::unexpected(describe(result));
    return std::make_unique<MiniaudioDevice>(std::move(*context), info);
}

}  // namespace qw::platform
