// Private desktop session services for tests: a PulseAudio sound server and a Secret Service
// (a session bus with an unlocked gnome-keyring). Each instance lives in a temporary folder of
// its own, starts every process itself, waits for it and stops it by PID, so
// test programs can run in parallel. Check ok() after construction; error() says what failed.
// The services are killed when the thread that constructed them ends (also when the test program
// is killed), so construct them on the test's main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace qw::test {

using Environment = std::map<std::string, std::string>;

// Sets every variable in the current process (for code under test that reads the environment,
// such as the audio library or the Secret Service client).
void export_environment(const Environment& variables);

// A user-mode PulseAudio server with anonymous access through its own socket.
class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // What a client needs to reach this server: PULSE_SERVER (and a private runtime path).
    const Environment& env() const { return env_; }

    // Runs pactl against this server; its standard output, or nullopt when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& arguments) const;

    // pactl load-module; the module's index, or nullopt when it failed.
    std::optional<int> load_module(const std::string& name, const std::vector<std::string>& arguments = {}) const;

    // A null sink named `name` (its monitor source is "<name>.monitor"), made the default sink.
    bool add_default_null_sink(const std::string& name) const;

    // A virtual microphone: a null sink "<name>_feed" whose monitor is remapped to the source
    // `name`, made the default source. Play into the feed sink to speak into the microphone.
    bool add_default_virtual_microphone(const std::string& name) const;

    // Options for a Child that talks to this server.
    Child::Options child_options() const;

    void stop();

private:
    TempDir folder_;
    Environment env_;
    std::unique_ptr<Child> server_;
    std::string error_;
};

// A private session bus (no service activation) with gnome-keyring's Secret Service on it,
// its login keyring created and unlocked. HOME and the XDG folders of the keyring daemon lie
// in the instance's own folder.
class SecretService {
public:
    SecretService();
    ~SecretService();
    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // DBUS_SESSION_BUS_ADDRESS of the private bus.
    const Environment& env() const { return env_; }

    // Options for a Child that talks to this bus.
    Child::Options child_options() const;

    void stop();

private:
    TempDir folder_;
    Environment env_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> keyring_;
    std::string error_;
};

}  // namespace qw::test
