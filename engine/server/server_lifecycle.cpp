#include "server/server_lifecycle.h"

#include "server/connection_task_queue.h"
#include "speech/model_loading.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

std::function<void(int)> shutdown_handler;
std::mutex shutdown_handler_mutex;
std::atomic<bool> is_terminating{false};

namespace {

// Self-pipe between the signal handler and the thread that runs the stop action: the stop action
// prints and calls into the HTTP library, which a signal handler must not do.
int interrupt_pipe[2] = {-1, -1};

// The signals that stop the engine: an interrupt (Ctrl+C), and the request to end that service
// managers and the system's shutdown send, which would otherwise end the engine in the middle of
// a request and leave its files behind.
constexpr int k_stop_signals[] = {SIGINT, SIGTERM};

// The stop signals' handler: only async-signal-safe calls here.
void console_ctrl_handler(int signal_number) {
    if (!is_terminating.exchange(true)) {
        const int saved_errno = errno;  // the interrupted code may be about to read it
        const auto byte = static_cast<char>(signal_number);
        [[maybe_unused]] const ssize_t written = write(interrupt_pipe[1], &byte, 1);
        errno = saved_errno;
        return;
    }
    static constexpr char message[] = "Received second interrupt, terminating immediately.\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    _exit(1);
}

void run_first_interrupt() {
    char signal_number = 0;
    for (;;) {
        const ssize_t got = read(interrupt_pipe[0], &signal_number, 1);
        if (got == 1) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return;  // The pipe is gone; nothing can arrive any more.
    }
    std::lock_guard<std::mutex> lock(shutdown_handler_mutex);
    if (shutdown_handler) {
        shutdown_handler(signal_number);
    }
}

// sun_path holds at most this many bytes of a path plus its terminator.
constexpr std::size_t k_max_socket_path = sizeof(sockaddr_un{}.sun_path) - 1;

}  // namespace

std::optional<whisper_alignment_heads_preset> find_dtw_preset(std::string_view name) {
    for (const auto& [preset_name, preset] : DTW_PRESETS) {
        if (preset_name == name) {
            return preset;
        }
    }
    return std::nullopt;
}

namespace {

// The text layers and heads each preset's alignment heads reach into (the highest layer and head
// index of the preset, plus one).
struct PresetNeeds {
    whisper_alignment_heads_preset preset;
    int32_t text_layers;
    int32_t text_heads;
};

constexpr std::array<PresetNeeds, 12> k_preset_needs = {{
    {WHISPER_AHEADS_TINY_EN, 4, 6},
    {WHISPER_AHEADS_TINY, 4, 6},
    {WHISPER_AHEADS_BASE_EN, 6, 8},
    {WHISPER_AHEADS_BASE, 6, 8},
    {WHISPER_AHEADS_SMALL_EN, 12, 12},
    {WHISPER_AHEADS_SMALL, 11, 10},
    {WHISPER_AHEADS_MEDIUM_EN, 22, 16},
    {WHISPER_AHEADS_MEDIUM, 24, 16},
    {WHISPER_AHEADS_LARGE_V1, 24, 20},
    {WHISPER_AHEADS_LARGE_V2, 28, 20},
    {WHISPER_AHEADS_LARGE_V3, 26, 19},
    {WHISPER_AHEADS_LARGE_V3_TURBO, 4, 15},
}};

}  // namespace

bool model_fits_dtw_preset(const std::string& model_path, const whisper_context_params& context_params) {
    // With flash attention the library switches token-level timestamps off before it looks at the
    // preset.
    if (!context_params.dtw_token_timestamps || context_params.flash_attn) {
        return true;
    }
    const auto needs = std::find_if(k_preset_needs.begin(), k_preset_needs.end(), [&](const PresetNeeds& n) {
        return n.preset == context_params.dtw_aheads_preset;
    });
    if (needs == k_preset_needs.end()) {
        return true;
    }

    // The header: magic, then n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    // n_text_ctx, n_text_state, n_text_head, n_text_layer, ... (little-endian 32-bit values).
    std::ifstream file(model_path, std::ios::binary);
    uint32_t magic = 0;
    std::array<int32_t, 9> hparams{};
    file.read(reinterpret_cast<char*>(&magic), sizeof magic);
    file.read(reinterpret_cast<char*>(hparams.data()), sizeof hparams);
    if (!file || magic != k_model_magic) {
        return true;
    }
    const int32_t text_heads = hparams[7];
    const int32_t text_layers = hparams[8];
    return text_layers >= needs->text_layers && text_heads >= needs->text_heads;
}

std::function<void(int)> make_stop_action(httplib::Server& svr) {
    return [&svr](int signal) {
        std::printf("\nCaught signal %d, shutting down gracefully...\n", signal);
        std::fflush(stdout);
        // The HTTP library's stop takes the listening socket out atomically, shuts it down in
        // both directions and closes it, and only when the server is running.
        if (svr.is_running()) {
            svr.stop();
        }
    };
}

void install_interrupt_handler() {
    if (pipe2(interrupt_pipe, O_CLOEXEC) != 0) {
        std::perror("error: cannot set up the interrupt handling");
        return;
    }
    // One interrupt can be handled per run: the second one never comes back from the handler.
    std::thread(run_first_interrupt).detach();

    struct sigaction action = {};
    action.sa_handler = console_ctrl_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : k_stop_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

void configure_server(httplib::Server& svr, const server_params& sparams) {
    svr.set_default_headers({
        {"Server", "quenlo-whisper-engine"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Headers", "content-type, authorization"},
    });
    svr.set_read_timeout(sparams.read_timeout, 0);
    svr.set_write_timeout(sparams.write_timeout, 0);
    // The library's own pool, of its own size, whose workers also know their connection's socket.
    svr.new_task_queue = [] { return new ConnectionTaskQueue(CPPHTTPLIB_THREAD_POOL_COUNT); };
    // The HTTP library's default also sets SO_REUSEPORT, which lets a second engine bind a port
    // that one already listens on and share its connections. Only address reuse is wanted: a
    // restart may bind while old connections linger, a busy port is a bind failure.
    svr.set_socket_options([](int sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

bool is_local_socket_host(const std::string& host) {
    return host.size() >= 5 && host.ends_with(".sock");
}

bool bind_server(httplib::Server& svr, const server_params& sparams) {
    if (is_local_socket_host(sparams.host)) {
        // The HTTP library copies the path into the socket address unchecked; a longer path
        // would overrun it, so it is refused here as a failed bind.
        const bool bound = sparams.host.size() <= k_max_socket_path &&
                           svr.set_address_family(AF_UNIX).bind_to_port(sparams.host, 8080);
        if (!bound) {
            std::fprintf(stderr, "\ncouldn't bind to unix socket: %s\n\n", sparams.host.c_str());
        }
        return bound;
    }
    if (!svr.bind_to_port(sparams.host, sparams.port)) {
        std::fprintf(stderr, "\ncouldn't bind to server socket: hostname=%s port=%d\n\n", sparams.host.c_str(),
                     sparams.port);
        return false;
    }
    return true;
}

void mount_public_folder(httplib::Server& svr, const std::string& public_path) {
    std::error_code error;
    if (std::filesystem::is_directory(public_path, error)) {
        svr.set_mount_point("/", public_path);
    }
}

void print_listening(const server_params& sparams) {
    if (is_local_socket_host(sparams.host)) {
        std::printf("\nwhisper server listening at unix://%s\n\n", sparams.host.c_str());
    } else {
        std::printf("\nwhisper server listening at http://%s:%d\n\n", sparams.host.c_str(), sparams.port);
    }
    std::fflush(stdout);
}

void server_listen_thread(httplib::Server& svr, std::atomic<bool>& finished) {
    if (!svr.listen_after_bind()) {
        std::fprintf(stderr, "error: server listen failed\n");
    }
    finished.store(true);
}

void remove_local_socket(const server_params& sparams) {
    if (!is_local_socket_host(sparams.host)) {
        return;
    }
    struct stat info = {};
    if (lstat(sparams.host.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        unlink(sparams.host.c_str());
    }
}
