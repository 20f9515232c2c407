/*
 * Opens a connection to the sound server through libpulse loaded at run time with dlopen, so the
 * program still runs where that library is missing. load_library resolves the few functions used
 * into one Library that lives until exit. open builds a mainloop and a context inside Handles,
 * connects without autospawn, and iterates the loop until the context is ready or has failed.
 * Handles owns both objects and frees them on every failure path and when the connection is
 * destroyed.
 */
#include "platform/linux/pulse_connection.h"

#include <dlfcn.h>

#include <pulse/context.h>
#include <pulse/mainloop.h>

namespace qw::platform {

namespace {

constexpr const char* APPLICATION_NAME = "Quenlo Whisper";

// The libpulse calls used here, looked up once. The library stays loaded for the life of the
// process, which also spares the audio library a reload at every open.
struct Library {
    decltype(&pa_mainloop_new) mainloop_new = nullptr;
    decltype(&pa_mainloop_free) mainloop_free = nullptr;
    decltype(&pa_mainloop_get_api) mainloop_get_api = nullptr;
    decltype(&pa_mainloop_iterate) mainloop_iterate = nullptr;
    decltype(&pa_context_new) context_new = nullptr;
    decltype(&pa_context_connect) context_connect = nullptr;
    decltype(&pa_context_disconnect) context_disconnect = nullptr;
    decltype(&pa_context_unref) context_unref = nullptr;
    decltype(&pa_context_get_state) context_get_state = nullptr;
};

// Casts the dlsym result to the exact pointer type of the declared function, which decltype took
// from the libpulse header.
template <typename Function>
bool look_up(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

const Library* load_library()
{
    // RTLD_LOCAL keeps the library's symbols out of the global namespace; RTLD_NOW resolves them
    // all at once, so a broken library fails here rather than on a later call.
    void* handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    auto* library = new Library;
    // The && chain stops at the first missing symbol; the partial Library is then freed and the
    // handle closed.
    const bool complete = look_up(handle, "pa_mainloop_new", library->mainloop_new)
        && look_up(handle, "pa_mainloop_free", library->mainloop_free)
        && look_up(handle, "pa_mainloop_get_api", library->mainloop_get_api)
        && look_up(handle, "pa_mainloop_iterate", library->mainloop_iterate)
        && look_up(handle, "pa_context_new", library->context_new)
        && look_up(handle, "pa_context_connect", library->context_connect)
        && look_up(handle, "pa_context_disconnect", library->context_disconnect)
        && look_up(handle, "pa_context_unref", library->context_unref)
        && look_up(handle, "pa_context_get_state", library->context_get_state);
    if (complete)
        return library;
    delete library;
    dlclose(handle);
    return nullptr;
}

const Library* library()
{
    // A function-local static is initialised only once, so a failed load is cached as null and
    // never retried.
    static const Library* const loaded = load_library();  // never unloaded
    return loaded;
}

}  // namespace

struct PulseConnection::Handles {
    const Library& pulse;
    pa_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;

    // The context is released before the mainloop, because the context was created from the
    // mainloop's API.
    ~Handles()
    {
        if (context != nullptr) {
            pulse.context_disconnect(context);
            pulse.context_unref(context);
        }
        if (mainloop != nullptr)
            pulse.mainloop_free(mainloop);
    }
};

PulseConnection::PulseConnection(std::unique_ptr<Handles> handles)
    : handles_(std::move(handles))
{
}

PulseConnection::~PulseConnection() = default;

std::unique_ptr<PulseConnection> PulseConnection::open()
{
    const Library* pulse = library();
    if (pulse == nullptr)
        return nullptr;
    // From here on, each early return destroys Handles, freeing whatever has been created so far.
    std::unique_ptr<Handles> handles(new Handles{*pulse});
    handles->mainloop = pulse->mainloop_new();
    if (handles->mainloop == nullptr)
        return nullptr;
    handles->context = pulse->context_new(pulse->mainloop_get_api(handles->mainloop), APPLICATION_NAME);
    if (handles->context == nullptr)
        return nullptr;
    // Never start a server behind the user's back.
    if (pulse->context_connect(handles->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return nullptr;
    for (;;) {
        const pa_context_state_t state = pulse->context_get_state(handles->context);
        if (state == PA_CONTEXT_READY)
            return std::unique_ptr<PulseConnection>(new PulseConnection(std::move(handles)));
        // PA_CONTEXT_IS_GOOD is false for the failed and terminated states; iterating with block
        // set to 1 waits for the next event, so the loop sleeps rather than spins.
        if (!PA_CONTEXT_IS_GOOD(state) || pulse->mainloop_iterate(handles->mainloop, 1, nullptr) < 0)
            return nullptr;
    }
}

}  // namespace qw::platform
