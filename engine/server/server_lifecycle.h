// The engine server's life cycle: binding (TCP or a local socket), static files, default headers
// and time-outs, the accept-loop thread, the stop action and the two-stage interrupt handling.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <httplib.h>

#include "whisper.h"
#include "speech/whisper_params.h"

// Names accepted by "-dtw", each selecting one of the speech library's alignment-head presets.
inline constexpr std::array<std::pair<std::string_view, whisper_alignment_heads_preset>, 12> DTW_PRESETS = {{
    {"tiny", WHISPER_AHEADS_TINY},
    {"tiny.en", WHISPER_AHEADS_TINY_EN},
    {"base", WHISPER_AHEADS_BASE},
    {"base.en", WHISPER_AHEADS_BASE_EN},
    {"small", WHISPER_AHEADS_SMALL},
    {"small.en", WHISPER_AHEADS_SMALL_EN},
    {"medium", WHISPER_AHEADS_MEDIUM},
    {"medium.en", WHISPER_AHEADS_MEDIUM_EN},
    {"large.v1", WHISPER_AHEADS_LARGE_V1},
    {"large.v2", WHISPER_AHEADS_LARGE_V2},
    {"large.v3", WHISPER_AHEADS_LARGE_V3},
    {"large.v3.turbo", WHISPER_AHEADS_LARGE_V3_TURBO},
}};

// Exact, case-sensitive lookup in DTW_PRESETS.
std::optional<whisper_alignment_heads_preset> find_dtw_preset(std::string_view name);

// False when context_params ask for token-level timestamps with a preset whose alignment heads lie
// beyond the text layers or heads of the model file at model_path. The speech library crashes on
// such a model instead of declining it, so callers treat it as a model that cannot be loaded.
// True in every other case, also when the file cannot be read (the library then declines it).
bool model_fits_dtw_preset(const std::string& model_path, const whisper_context_params& context_params);

// Called with the signal number by the first interrupt. Empty until main has bound the server, and
// emptied again before main releases it, so a late interrupt never reaches a released server.
// Guarded by shutdown_handler_mutex.
extern std::function<void(int)> shutdown_handler;
extern std::mutex shutdown_handler_mutex;

// Set by the first interrupt (or SIGTERM); the second one finds it set and ends the process.
extern std::atomic<bool> is_terminating;

// The stop action: prints the stop notice, then closes the listening socket of a running server
// (requests in hand are finished by the HTTP library). A server that is not running is left alone.
std::function<void(int)> make_stop_action(httplib::Server& svr);

// Installs the two-stage handling of SIGINT and SIGTERM: the first of them calls shutdown_handler
// with its number (on a thread of its own, outside the signal handler); the second, of either
// kind, writes "Received second interrupt, terminating immediately." to standard error and ends
// the process with exit code 1. Other signals keep their default handling. Call once.
void install_interrupt_handler();

// Sends the server's three default headers with every answer, sets its read and write time-outs
// from sparams, and serves connections on a ConnectionTaskQueue.
void configure_server(httplib::Server& svr, const server_params& sparams);

// True when host names a local socket: at least 5 characters, ending in ".sock".
bool is_local_socket_host(const std::string& host);

// Binds a local socket (host ending in ".sock") or the TCP address host:port. On failure prints
// the bind message to standard error and returns false. The socket listens once this succeeds.
bool bind_server(httplib::Server& svr, const server_params& sparams);

// Mounts public_path at "/" when it names an existing folder; otherwise does nothing.
void mount_public_folder(httplib::Server& svr, const std::string& public_path);

// Prints the "listening at" line for the bound address.
void print_listening(const server_params& sparams);

// Runs the accept loop on the bound socket; prints "error: server listen failed" when it fails.
// Sets finished when the loop has ended, whichever way.
void server_listen_thread(httplib::Server& svr, std::atomic<bool>& finished);

// Removes the socket file of a local socket this process bound; used after a normal shutdown so
// the next start on the same path can bind again.
void remove_local_socket(const server_params& sparams);
