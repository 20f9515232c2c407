// Starts the real engine programs for the command-line, life-cycle and route tests: programs that
// are expected to end (with their exit code and console output) and servers on a free port or a
// local socket, spoken to with a real HTTP client. Every wait ends when the tests' patience does.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "test_support.h"

namespace qw::test::engine_runner {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const char* const k_avx2_program = "quenlo-whisper-engine-avx2";
inline const char* const k_baseline_program = "quenlo-whisper-engine";

inline std::string program_path(const std::string& program) {
    return (bin_dir() / program).string();
}

struct Outcome {
    std::optional<int> code;  // nullopt: still running when patience ended (then killed)
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    fs::path working_dir;
};

// Runs the program to its end. WHISPER_ARG_DEVICE is unset unless the options set it.
inline Outcome run_engine(const std::string& program, const std::vector<std::string>& args,
                          RunOptions options = {}) {
    std::vector<std::string> argv = {program_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    Child::Options child_options;
    child_options.env = options.env;
    child_options.unset_env = options.unset_env;
    if (!options.env.contains("WHISPER_ARG_DEVICE")) {
        child_options.unset_env.push_back("WHISPER_ARG_DEVICE");
    }
    child_options.working_dir = options.working_dir;
    Child child(argv, child_options);
    Outcome outcome;
    outcome.code = child.wait();
    outcome.out = child.stdout_text();
    outcome.err = child.stderr_text();
    return outcome;
}

struct ServerOptions {
    std::string program = k_avx2_program;
    std::vector<std::string> args;  // besides -m, the address and -t
    fs::path model;                 // empty: the tiny synthetic model
    std::optional<std::string> socket_name;  // a local socket in the server's folder instead of TCP
};

// A running engine server in a private working folder; killed by its pid when destroyed.
class Server {
public:
    explicit Server(ServerOptions options = {}) {
        const fs::path model = options.model.empty() ? synthetic_model(ModelShape::Tiny) : options.model;
        std::vector<std::string> argv = {program_path(options.program), "-m", model.string(), "-t", "2"};
        if (options.socket_name) {
            socket_path_ = (dir_ / *options.socket_name).string();
            argv.insert(argv.end(), {"--host", socket_path_});
        } else {
            port_ = free_port();
            argv.insert(argv.end(), {"--port", std::to_string(port_)});
        }
        argv.insert(argv.end(), options.args.begin(), options.args.end());
        Child::Options child_options;
        child_options.working_dir = dir_.path();
        child_options.unset_env = {"WHISPER_ARG_DEVICE"};
        child_ = std::make_unique<Child>(argv, child_options);
        listening_ = eventually([this] { return !child_->running() || stdout_has("whisper server listening at"); }) &&
                     child_->running();
    }

    // True once the engine has printed its listening line (its socket then accepts connections).
    bool listening() const { return listening_; }
    Child& child() { return *child_; }
    int port() const { return port_; }
    const std::string& socket_path() const { return socket_path_; }
    const fs::path& folder() const { return dir_.path(); }

    bool stdout_has(const std::string& needle) const {
        return child_->stdout_text().find(needle) != std::string::npos;
    }
    bool stderr_has(const std::string& needle) const {
        return child_->stderr_text().find(needle) != std::string::npos;
    }

    // A client that waits for the engine's answer as long as the tests wait for any event.
    std::unique_ptr<httplib::Client> client() const {
        std::unique_ptr<httplib::Client> c;
        if (!socket_path_.empty()) {
            c = std::make_unique<httplib::Client>(socket_path_, 80);
            c->set_address_family(AF_UNIX);
        } else {
            c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        }
        c->set_connection_timeout(patience);
        c->set_read_timeout(patience);
        c->set_write_timeout(patience);
        return c;
    }

private:
    TempDir dir_;
    std::string socket_path_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
    bool listening_ = false;
};

using qw::test::split_lines;

}  // namespace qw::test::engine_runner
