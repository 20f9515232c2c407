/*
 * Makes and frees the audio library's contexts and opens devices under a chosen thread name. The
 * shared holder's destructor uninitialises its context only after ma_context_init succeeded, and
 * init_named_device lends the caller's thread the device's name just for ma_device_init.
 */
#include "platform/linux/sound/miniaudio_context.h"

#include <span>

#include "platform/thread_name.h"

namespace qw::platform {

MiniaudioContext::~MiniaudioContext()
{
    if (initialised)
        ma_context_uninit(&context);
}

std::expected<std::shared_ptr<MiniaudioContext>, std::string> new_miniaudio_context(PulseAudio pulse)
{
    static constexpr ma_backend ALL_BACKENDS[] = {ma_backend_pulseaudio, ma_backend_alsa, ma_backend_jack};
    std::span<const ma_backend> backends(ALL_BACKENDS);
    // Skip drops PulseAudio, the first entry, leaving ALSA then JACK in that order.
    if (pulse == PulseAudio::Skip)
        backends = backends.subspan(1);

    auto holder = std::make_shared<MiniaudioContext>();
    ma_context_config config = ma_context_config_init();
    config.pulse.pApplicationName = "Quenlo Whisper";
    config.pulse.tryAutoSpawn = MA_FALSE;
    const ma_result result = ma_context_init(backends.data(), static_cast<ma_uint32>(backends.size()), &config,
                                             &holder->context);
    // Returning here frees the holder with initialised still false, so its destructor skips
    // ma_context_uninit.
    if (result != MA_SUCCESS)
        return std::unexpected(std::string(ma_result_description(result)));
    holder->initialised = true;
    return holder;
}

ma_result init_named_device(MiniaudioContext& context, const ma_device_config& config, ma_device& device,
                            std::string_view thread_name)
{
    const std::string own_name = this_thread_name();
    name_this_thread(thread_name);
    const ma_result result = ma_device_init(&context.context, &config, &device);
    // The caller's name comes back whatever ma_device_init returned.
    name_this_thread(own_name);
    return result;
}

}  // namespace qw::platform
