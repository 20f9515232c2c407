/*
 * Loads libpulse at run time, opens a blocking connection to the session's PulseAudio server that
 * drives its own main loop, and asks that server for its default source. load_library resolves
 * every needed entry point through dlopen and dlsym, and library() caches the result for the whole
 * process. open() builds a Handles with a main loop and a context, connects, and iterates the loop
 * until the context is ready or has failed. default_source() then runs two queries in turn, server
 * info for the name and source info for that name, each driven to its end by Handles::finish. The
 * callbacks write their answers into the caller's locals through user_data.
 */
#include "platform/linux/sound/pulse_connection.h"

#include <dlfcn.h>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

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
    decltype(&pa_context_get_server_info) get_server_info = nullptr;
    decltype(&pa_context_get_source_info_by_name) get_source_info_by_name = nullptr;
    decltype(&pa_operation_get_state) operation_get_state = nullptr;
    decltype(&pa_operation_cancel) operation_cancel = nullptr;
    decltype(&pa_operation_unref) operation_unref = nullptr;
};

// Casts the dlsym result to the member's own pointer type and stores it there; false when the
// symbol is absent.
template <typename Function>
bool look_up(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

const Library* load_library()
{
    // RTLD_LOCAL keeps libpulse's symbols out of the global namespace, and RTLD_NOW resolves them
    // all while the library loads.
    void* handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    auto* library = new Library;
    // The && chain stops at the first missing symbol, and a single gap makes the whole table
    // unusable.
    const bool complete = look_up(handle, "pa_mainloop_new", library->mainloop_new)
        && look_up(handle, "pa_mainloop_free", library->mainloop_free)
        && look_up(handle, "pa_mainloop_get_api", library->mainloop_get_api)
        && look_up(handle, "pa_mainloop_iterate", library->mainloop_iterate)
        && look_up(handle, "pa_context_new", library->context_new)
        && look_up(handle, "pa_context_connect", library->context_connect)
        && look_up(handle, "pa_context_disconnect", library->context_disconnect)
        && look_up(handle, "pa_context_unref", library->context_unref)
        && look_up(handle, "pa_context_get_state", library->context_get_state)
        && look_up(handle, "pa_context_get_server_info", library->get_server_info)
        && look_up(handle, "pa_context_get_source_info_by_name", library->get_source_info_by_name)
        && look_up(handle, "pa_operation_get_state", library->operation_get_state)
        && look_up(handle, "pa_operation_cancel", library->operation_cancel)
        && look_up(handle, "pa_operation_unref", library->operation_unref);
    if (complete)
        return library;
    delete library;
    dlclose(handle);
    return nullptr;
}

const Library* library()
{
    // The static initialiser runs load_library exactly once, and C++ makes that thread-safe; a
    // failed load is cached as well, so it is never retried within the process.
    static const Library* const loaded = load_library();  // never unloaded
    return loaded;
}

}  // namespace

struct PulseConnection::Handles {
    const Library& pulse;
    pa_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;

    // The checks let a partly built Handles from a failed open() be destroyed. The context goes
    // before the main loop whose API it was created on.
    ~Handles()
    {
        if (context != nullptr) {
            pulse.context_disconnect(context);
            pulse.context_unref(context);
        }
        if (mainloop != nullptr)
            pulse.mainloop_free(mainloop);
    }

    // Runs the main loop until the operation has ended; false when the connection broke.
    bool finish(pa_operation* operation)
    {
        if (operation == nullptr)
            return false;
        bool ok = true;
        // With block set to 1, each iteration waits for events. A negative result means an error
        // or a quit. Cancelling the operation keeps its callback from firing later into the
        // caller's stack locals.
        while (pulse.operation_get_state(operation) == PA_OPERATION_RUNNING) {
            if (pulse.mainloop_iterate(mainloop, 1, nullptr) < 0) {
                pulse.operation_cancel(operation);
                ok = false;
                break;
            }
        }
        // An operation that ended CANCELLED, for example because the context failed, also counts
        // as a failure.
        ok = ok && pulse.operation_get_state(operation) == PA_OPERATION_DONE;
        pulse.operation_unref(operation);
        return ok;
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
    // On every early return below, this unique_ptr destroys Handles, which releases whatever had
    // been created so far.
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
    // A connecting context passes through intermediate states, one iteration at a time, before it
    // reaches READY. FAILED or TERMINATED fail PA_CONTEXT_IS_GOOD, and open() then returns null.
    for (;;) {
        const pa_context_state_t state = pulse->context_get_state(handles->context);
        if (state == PA_CONTEXT_READY)
            return std::unique_ptr<PulseConnection>(new PulseConnection(std::move(handles)));
        if (!PA_CONTEXT_IS_GOOD(state) || pulse->mainloop_iterate(handles->mainloop, 1, nullptr) < 0)
            return nullptr;
    }
}

std::optional<PulseSource> PulseConnection::default_source()
{
    Handles& h = *handles_;
    std::string default_name;
    // A captureless lambda converts to the C function pointer libpulse expects; its output travels
    // through user_data.
    auto on_server_info = [](pa_context*, const pa_server_info* info, void* user_data) {
        if (info != nullptr && info->default_source_name != nullptr)
            *static_cast<std::string*>(user_data) = info->default_source_name;
    };
    // A server with no default source leaves default_name empty, which is treated the same as a
    // failed query.
    if (!h.finish(h.pulse.get_server_info(h.context, on_server_info, &default_name)) || default_name.empty())
        return std::nullopt;

    std::optional<PulseSource> source;
    // The callback arrives once per entry and once more with end_of_list set. If no entry comes,
    // source stays empty, so nullopt is returned even though finish succeeded.
    auto on_source_info = [](pa_context*, const pa_source_info* info, int end_of_list, void* user_data) {
        if (end_of_list != 0 || info == nullptr || info->name == nullptr)
            return;
        *static_cast<std::optional<PulseSource>*>(user_data)
            = PulseSource{info->name, info->monitor_of_sink != PA_INVALID_INDEX};
    };
    if (!h.finish(h.pulse.get_source_info_by_name(h.context, default_name.c_str(), on_source_info, &source)))
        return std::nullopt;
    return source;
}

}  // namespace qw::platform
