/*
 * Starts private session services for tests: a PulseAudio server, and a D-Bus session bus with a
 * GNOME keyring on it. Each lives in its own temporary folder, and each runs as a Child that is
 * killed along with the test process. Both constructors wait until the service answers a client
 * call. On any failure they set error_ and stop what was started. child_options gives client
 * processes the variables that point at the private service and removes the caller's session
 * variables. export_environment copies such variables into this process.
 */
#include "session_services.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>

namespace qw::test {

namespace fs = std::filesystem;

namespace {

// Variables of the calling session that would lead a service or client to the wrong place.
const std::vector<std::string> FOREIGN_SESSION_VARIABLES = {
    "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "PULSE_COOKIE",
    "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "XDG_SESSION_ID",
};

// Creates the folder and any missing parents, then sets its permissions (owner-only by default),
// and returns the path so calls can nest.
fs::path make_folder(const fs::path& path, fs::perms permissions = fs::perms::owner_all)
{
    fs::create_directories(path);
    fs::permissions(path, permissions);
    return path;
}

// Runs a short command; its standard output, or nullopt on failure.
std::optional<std::string> capture(const std::vector<std::string>& argv, const Child::Options& options)
{
    Child child(argv, options);
    std::optional<int> code = child.wait();
    // A command that could not be waited for, and one that exited non-zero, both give nullopt.
    if (!code || *code != 0)
        return std::nullopt;
    return child.stdout_text();
}

// Waits until the check succeeds; false when the child died first.
template <typename Check>
bool served(Check check, Child& child)
{
    bool ready = false;
    // ready is only set by the check. eventually also ends when the child dies, and the && ready
    // then turns that case into false.
    return eventually([&] { return !child.running() || (ready = check()); }) && ready;
}

// The service dies with the thread that started it, even when the test program is killed (a
// ctest time-out) and never reaches its destructors.
std::vector<std::string> dying_with_parent(std::vector<std::string> argv)
{
    // setpriv asks the kernel to send SIGKILL to the service when its parent thread exits.
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    return argv;
}

void stop_child(std::unique_ptr<Child>& child)
{
    // Does nothing when the child is absent. The reset makes a second stop a no-op, which matters
    // when a failed constructor has already called stop before the destructor calls it again.
    if (!child)
        return;
    child->stop();
    child.reset();
}

}  // namespace

void export_environment(const Environment& variables)
{
    // The third argument, 1, overwrites variables that are already set.
    for (const auto& [name, value] : variables)
        ::setenv(name.c_str(), value.c_str(), 1);
}

// --- PulseServer ------------------------------------------------------------------------------

PulseServer::PulseServer()
{
    const fs::path root = folder_.path();
    const fs::path runtime = make_folder(root / "run");
    make_folder(root / "home");
    make_folder(root / "config");
    const fs::path socket = root / "native";
    // A Unix socket path must fit in sockaddr_un's sun_path along with its terminating null, so
    // the length has to be strictly less.
    if (socket.string().size() >= sizeof(sockaddr_un {}.sun_path)) {
        error_ = "socket path too long: " + socket.string();
        return;
    }
    const fs::path script = root / "server.pa";
    // The startup script only opens the native protocol on this socket, with anonymous access, so
    // clients need no cookie.
    write_file(script, "load-module module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1\n");

    // These variables are what clients get through child_options; their runtime and cookie paths
    // sit in the same folder as the server's.
    env_ = {
        {"PULSE_SERVER", "unix:" + socket.string()},
        {"PULSE_RUNTIME_PATH", make_folder(root / "client-run").string()},
        {"PULSE_COOKIE", (root / "client-cookie").string()},
    };

    Child::Options options;
    options.unset_env = FOREIGN_SESSION_VARIABLES;
    options.env = {
        {"HOME", (root / "home").string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"PULSE_RUNTIME_PATH", (runtime / "pulse").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_STATE_HOME", (root / "config").string()},
        {"XDG_CACHE_HOME", (root / "config").string()},
    };
    // --daemonize=no keeps the server as the Child being watched. --exit-idle-time=-1 stops it
    // from quitting when no client is connected. -n skips the default script, and -F loads the one
    // written above.
    server_ = std::make_unique<Child>(
        dying_with_parent({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script.string(),
                                  "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                           "--log-target=stderr"}),
        options);
    // The socket file can exist before the server accepts clients, so readiness also needs pactl
    // info to succeed.
    bool ready = served([&] { return fs::exists(socket) && pactl({"info"}).has_value(); }, *server_);
    if (!ready) {
        error_ = "pulseaudio did not come up: " + server_->stderr_text();
        stop();
    }
}

PulseServer::~PulseServer()
{
    stop();
}

void PulseServer::stop()
{
    stop_child(server_);
}

Child::Options PulseServer::child_options() const
{
    Child::Options options;
    options.unset_env = FOREIGN_SESSION_VARIABLES;
    options.env = env_;
    return options;
}

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv {"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return capture(argv, child_options());
}

std::optional<int> PulseServer::load_module(const std::string& name, const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv {"load-module", name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::optional<std::string> output = pactl(argv);
    if (!output)
        return std::nullopt;
    try {
        // load-module prints the new module's index; output that does not parse as a number (stoi
        // throws) gives nullopt.
        return std::stoi(*output);
    } catch (...) {
        return std::nullopt;
    }
}

bool PulseServer::add_default_null_sink(const std::string& name) const
{
    // The optional index converts to bool through has_value, so module index 0 still counts as
    // success.
    return load_module("module-null-sink", {"sink_name=" + name}) && pactl({"set-default-sink", name});
}

bool PulseServer::add_default_virtual_microphone(const std::string& name) const
{
    // A null sink named "<name>_feed" is created, and its monitor is remapped into a source called
    // name. Example: "mic" gives sink "mic_feed" and a source fed from "mic_feed.monitor".
    const std::string feed = name + "_feed";
    return load_module("module-null-sink", {"sink_name=" + feed})
        && load_module("module-remap-source", {"master=" + feed + ".monitor", "source_name=" + name})
        && pactl({"set-default-source", name});
}

// --- SecretService ----------------------------------------------------------------------------

SecretService::SecretService()
{
    const fs::path root = folder_.path();
    const fs::path socket = root / "bus";
    if (socket.string().size() >= sizeof(sockaddr_un {}.sun_path)) {
        error_ = "socket path too long: " + socket.string();
        return;
    }
    // No service directories: nothing may be activated behind the test's back, every process
    // on this bus is started and stopped here.
    const fs::path config = root / "bus.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" + socket.string() + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
    // Set before the bus starts, because owns reaches the bus through child_options.
    env_ = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string()}};

    Child::Options bus_options;
    bus_options.unset_env = FOREIGN_SESSION_VARIABLES;
    bus_ = std::make_unique<Child>(
        dying_with_parent({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}),
        bus_options);
    // Asks the bus whether a name has an owner; only a reply containing "boolean true" counts.
    auto owns = [&](const std::string& name) {
        std::optional<std::string> reply = capture(
            {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            child_options());
        return reply && reply->find("boolean true") != std::string::npos;
    };
    // The bus is ready once its socket exists and it owns its own name.
    if (!served([&] { return fs::exists(socket) && owns("org.freedesktop.DBus"); }, *bus_)) {
        error_ = "dbus-daemon did not come up: " + bus_->stderr_text();
        stop();
        return;
    }

    const fs::path password = root / "password";
    // The password file becomes the keyring daemon's standard input, which --unlock reads.
    write_file(password, "test-keyring-password");
    // Starts from the client options so the keyring joins the private bus, then gives it home and
    // XDG folders of its own.
    Child::Options keyring_options = child_options();
    keyring_options.stdin_file = password;
    keyring_options.env["HOME"] = make_folder(root / "home").string();
    keyring_options.env["XDG_RUNTIME_DIR"] = make_folder(root / "run").string();
    keyring_options.env["XDG_DATA_HOME"] = make_folder(root / "data").string();
    keyring_options.env["XDG_CONFIG_HOME"] = make_folder(root / "config").string();
    keyring_options.env["XDG_CACHE_HOME"] = make_folder(root / "cache").string();
    keyring_ = std::make_unique<Child>(
        dying_with_parent({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}),
        keyring_options);
    // The keyring counts as up once org.freedesktop.secrets has an owner on the bus.
    if (!served([&] { return owns("org.freedesktop.secrets"); }, *keyring_)) {
        error_ = "gnome-keyring-daemon did not come up: " + keyring_->stderr_text();
        stop();
    }
}

SecretService::~SecretService()
{
    stop();
}

void SecretService::stop()
{
    // The keyring, a client of the bus, is stopped before the bus itself.
    stop_child(keyring_);
    stop_child(bus_);
}

Child::Options SecretService::child_options() const
{
    Child::Options options;
    options.unset_env = FOREIGN_SESSION_VARIABLES;
    options.env = env_;
    return options;
}

}  // namespace qw::test
