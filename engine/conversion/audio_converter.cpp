#include "conversion/audio_converter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "external_programs.h"

namespace {

using namespace std::chrono_literals;

// How often the converter's output and its time are looked at.
constexpr auto k_poll_interval = 10ms;

// The converter's path as the command interpreter would find it on the search path; empty when
// it is not there.
std::string find_on_search_path(const std::string& program) {
    const char* search_path = std::getenv("PATH");
    std::string_view rest = search_path != nullptr ? search_path : "/usr/bin:/bin";
    for (;;) {
        const size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        rest.remove_prefix(colon + 1);
    }
}

uint64_t file_size(int folder, const std::string& name) {
    struct stat status {};
    return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<uint64_t>(status.st_size)
                                                                            : 0;
}

// The converter's descriptor for the engine's private folder: it names its files through it
// ("/proc/self/fd/3/<name>"), never through the temporary folder, whose names others may change.
constexpr int k_converter_folder_fd = 3;

// Starts `program` with `args` (the first being its name), standard input from /dev/null, its
// standard error on the engine's standard output, as the command line "2>&1" had it, and `folder`
// as descriptor 3; no other descriptor of the engine (client connections, the listening socket,
// pipes) stays open in it. The kernel limits its processor time (a signal at `cpu_seconds`, the
// end a second later) and the size of the files it writes (a signal past `file_bytes`, which ends
// it), keeps it from leaving a core file, and ends it should the engine end first. Returns its
// process id, or -1.
pid_t start_converter(const std::string& program, const std::vector<std::string>& args, int folder,
                      rlim_t cpu_seconds, rlim_t file_bytes) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t engine = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    // The child of a threaded process: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != engine) {
        ::_exit(127);
    }
    const rlimit cpu{cpu_seconds, cpu_seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlimit file{file_bytes, file_bytes};
    ::setrlimit(RLIMIT_FSIZE, &file);
    const rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    if (folder == k_converter_folder_fd) {
        ::fcntl(folder, F_SETFD, 0);
    } else if (::dup2(folder, k_converter_folder_fd) != k_converter_folder_fd) {
        ::_exit(127);
    }
    if (::close_range(k_converter_folder_fd + 1, ~0U, 0) != 0) {
        ::_exit(127);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// The processor time a running child has used, from its process status (user and system time,
// the 14th and 15th fields, in clock ticks); zero when it cannot be read.
std::chrono::milliseconds processor_time(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The program name (second field) is in parentheses and may hold blanks.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return {};
    }
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system)) {
        return {};
    }
    return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

double seconds(std::chrono::milliseconds duration) {
    return static_cast<double>(duration.count()) / 1000;
}

// Ends a converter that is still running (not yet waited for) and waits for it.
void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The converter's arguments: the upload is read as the container `demuxer` and nothing else (the
// only demuxer allowed), through the local-file protocol only, so no container can make the
// converter open another file or an address; QuickTime's references to media in other files stay
// off. Only audio is written: no video, subtitle or data stream is decoded.
std::vector<std::string> converter_arguments(const char* converter, const std::string& input,
                                             const std::string& output, std::string_view demuxer,
                                             unsigned channels) {
    const std::string folder = "file:/proc/self/fd/" + std::to_string(k_converter_folder_fd) + "/";
    std::vector<std::string> args = {converter,  "-nostdin", "-protocol_whitelist", "file", "-format_whitelist",
                                     std::string(demuxer), "-f", std::string(demuxer)};
    if (demuxer == "mov") {
        args.insert(args.end(), {"-enable_drefs", "0"});
    }
    args.insert(args.end(), {"-i", folder + input, "-y", "-vn", "-sn", "-dn", "-ar", std::to_string(audio_sample_rate),
                             "-ac", std::to_string(channels), "-c:a", "pcm_s16le", "-f", "wav", folder + output});
    return args;
}

}  // namespace

std::chrono::milliseconds converter_time_bound(uint64_t upload_bytes, uint64_t written_bytes) {
    return k_converter_base_time + k_converter_time_per_input_kib * static_cast<int64_t>(upload_bytes / 1024) +
           k_converter_time_per_output_mib * static_cast<int64_t>(written_bytes / (1024 * 1024));
}

std::expected<void, ConversionError> convert_audio(int folder, const std::string& input, const std::string& output,
                                                   std::string_view demuxer, unsigned channels, size_t upload_bytes) {
    constexpr const char* converter = qw::listed_program("ffmpeg");
    const std::string program = find_on_search_path(converter);
    if (program.empty()) {
        std::fprintf(stderr, "error: ffmpeg is not on the search path\n");
        return std::unexpected(ConversionError::Failed);
    }
    // The kernel holds the converter to the most it could ever be allowed, should the engine
    // not look in time: its processor time, and a byte more than the output may hold, so that
    // output too long is seen as such.
    const uint64_t max_bytes = max_converted_bytes(channels);
    const auto most = std::chrono::ceil<std::chrono::seconds>(converter_time_bound(upload_bytes, max_bytes));
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = start_converter(program, converter_arguments(converter, input, output, demuxer, channels),
                                      folder, static_cast<rlim_t>(most.count()), static_cast<rlim_t>(max_bytes + 1));
    if (pid < 0) {
        std::fprintf(stderr, "error: the converter could not be started\n");
        return std::unexpected(ConversionError::Failed);
    }

    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended < 0 && errno != EINTR) {
            std::fprintf(stderr, "error: lost the converter\n");
            return std::unexpected(ConversionError::Failed);
        }
        const uint64_t written = file_size(folder, output);
        if (written > max_bytes) {
            if (ended != pid) {
                stop(pid);
            }
            std::fprintf(stderr, "error: the converted audio is longer than %u hours\n", k_max_audio_hours);
            return std::unexpected(ConversionError::TooLong);
        }
        if (ended == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return {};
            }
            return std::unexpected(ConversionError::Failed);
        }
        const std::chrono::milliseconds bound = converter_time_bound(upload_bytes, written);
        const std::chrono::milliseconds used = processor_time(pid);
        if (used > bound) {
            stop(pid);
            std::fprintf(stderr,
                         "error: the converter used %.2f s of processor time, more than the %.1f s it may use for "
                         "what it read and wrote; stopped\n",
                         seconds(used), seconds(bound));
            return std::unexpected(ConversionError::Failed);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   started);
        if (const auto wall_bound = bound * k_converter_wall_time_factor; elapsed > wall_bound) {
            stop(pid);
            std::fprintf(stderr,
                         "error: the converter ran for %.1f s, longer than the %.1f s it may take for what it read "
                         "and wrote, and used %.2f s of processor time; stopped\n",
                         seconds(elapsed), seconds(wall_bound), seconds(used));
            return std::unexpected(ConversionError::Failed);
        }
        std::this_thread::sleep_for(k_poll_interval);
    }
}
