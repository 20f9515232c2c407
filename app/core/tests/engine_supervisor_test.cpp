/*
 * Tests the supervisor that starts the speech engine as a child process, keeps it in the shared
 * engine slot, and reports its state through the application's engine status. The helpers read
 * that slot under its mutex to get the child's port and pid, and they read the child's real
 * command line from /proc. Most tests swap the engine folder for a temporary one holding shell
 * scripts, or pretend to have particular CPU features, to steer which program is chosen and how it
 * ends. Other tests run the real engine with a model placed by EngineTestEnv, check that it
 * answers /health, and check the lines it writes to the log.
 */
#include "core/speech/engine_supervisor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "core/http/http_client.h"
#include "core/speech/transcribe.h"
#include "engine_test_env.h"

#include <cmath>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qw::platform::CpuFeatures;

// With all three features, the supervisor picks the AVX2 build, as the last test below checks for
// each of the eight combinations.
constexpr CpuFeatures all_features{.avx2 = true, .fma = true, .f16c = true};

// The owner execute bit is set so the script can be started; a file without it fails with the
// system's "Permission denied".
void write_program(const fs::path& path, const std::string& script)
{
    qw::test::write_file(path, script);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Returns nullopt when the slot holds no child. Otherwise it returns a pointer into the slot,
// which is read after the lock has been released.
std::optional<qw::EngineProcess*> stored_engine()
{
    qw::EngineProcessSlot& slot = qw::engine_process();
    std::lock_guard lock(slot.mutex);
    if (!slot.process)
        return std::nullopt;
    return &*slot.process;
}

// Gives 0 when no child is stored, which is never a valid listening port.
std::uint16_t stored_port()
{
    qw::EngineProcessSlot& slot = qw::engine_process();
    std::lock_guard lock(slot.mutex);
    return slot.process ? slot.process->port : 0;
}

// Gives -1 when no child is stored.
int stored_pid()
{
    qw::EngineProcessSlot& slot = qw::engine_process();
    std::lock_guard lock(slot.mutex);
    return slot.process ? slot.process->child.pid() : -1;
}

// /proc/<pid>/cmdline ends every argument with a NUL byte, so each argument, the last included, is
// pushed when its NUL is reached.
std::vector<std::string> command_line(int pid)
{
    const std::string raw = qw::test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string current;
    for (char c : raw) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}

// Returns false both when the request fails and when the answer is not 200. The request is limited
// to two seconds in total.
bool healthy(std::uint16_t port)
{
    qw::http::Request probe;
    probe.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    probe.timeouts.total = 2s;
    auto answer = qw::http::send(probe);
    return answer && answer->status == 200;
}

// A 0.07-radian carrier is multiplied by a slow 0.0005-radian envelope, so the loudness rises and
// falls over the 16'000 samples instead of staying constant.
std::vector<float> speech_like(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f) * std::sin(static_cast<float>(i) * 0.0005f);
    return samples;
}

// The search restarts one byte after each match, so overlapping matches are counted too.
std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(EngineSupervisor, StartsTheRealEngineWithTheFixedCommandLine)
{
    qw::test::EngineTestEnv env;
    env.place_model();
    auto started = qw::ensure_engine();
    ASSERT_TRUE(started) << started.error();
    const std::uint16_t port = stored_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(healthy(port));

    const CpuFeatures cpu = qw::platform::cpu_features();
    const std::string program = qw::engine_program_name(cpu.avx2, cpu.fma, cpu.f16c);
    // The expected thread count is derived from the CPUs this process may run on, not from the
    // machine's total, matching what the supervisor passes with -t.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const unsigned threads = qw::engine_thread_count(static_cast<unsigned>(CPU_COUNT(&allowed)));
    const std::vector<std::string> expected = {(qw::test::bin_dir() / program).string(), "-m", qw::model_path().string(),
                                               "--host", "127.0.0.1", "--port", std::to_string(port), "-t",
                                               std::to_string(threads), "-l", "de", "-nt"};
    // The whole argument list is compared in order, program path included.
    EXPECT_EQ(command_line(stored_pid()), expected);
    EXPECT_NE(env.log_text().find("] Spracherkennung startet (" + program + ", Port " + std::to_string(port) + ", "
                                  + std::to_string(threads) + " Threads)\n"),
              std::string::npos)
        << env.log_text();

    // A running child is accepted as it is: no new start.
    const int pid = stored_pid();
    auto again = qw::ensure_engine();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(stored_port(), port);
    EXPECT_EQ(stored_pid(), pid);
    // The second call neither starts a new child nor logs a second start.
    EXPECT_EQ(count_of(env.log_text(), "Spracherkennung startet"), 1u);
}

TEST(EngineSupervisor, WarmsUpBecomesReadyAndRestartsAKilledEngineOnANewPort)
{
    qw::test::EngineTestEnv env;
    env.place_model();
    // Two real transcriptions, each within the product's 120 s on a busy machine too.
    env.use_single_thread_engines();
    // The synthetic model is far smaller than the real one; let it count as present.
    qw::SupervisorSettings settings = qw::supervisor_settings();
    // Setting the minimum size to the model's own size makes the model count as present, so no
    // download is started.
    settings.model_min_bytes = fs::file_size(qw::model_path());
    qw::configure_supervisor(settings);

    qw::AppState& state = qw::test::test_app_state();
    {
        std::lock_guard lock(state.last_panel_json_mutex);
        state.last_panel_json = "{\"alt\":true}";
    }
    qw::start_engine_thread();
    // Starting is already true when start_engine_thread returns, before the thread has done any
    // work.
    EXPECT_TRUE(qw::test::engine_status_now().starting);
    ASSERT_TRUE(qw::test::eventually([] { return !qw::test::engine_status_now().starting; }));
    const qw::EngineStatus status = qw::test::engine_status_now();
    EXPECT_TRUE(status.ready);
    EXPECT_FALSE(status.last_error) << *status.last_error;
    EXPECT_FALSE(status.download_progress);
    // The thread empties the panel's last state right after it reports the outcome.
    EXPECT_TRUE(qw::test::eventually([&] {
            std::lock_guard lock(state.last_panel_json_mutex);
            return state.last_panel_json.empty();
        }));
    const std::string log = env.log_text();
    // No line about the language model means no download took place.
    EXPECT_EQ(log.find("Sprachmodell"), std::string::npos) << log;
    EXPECT_LT(log.find("Spracherkennung startet ("), log.find("] Spracherkennung bereit.\n")) << log;

    // The engine dies between two dictations: the next request starts a new one on a new port.
    const std::uint16_t old_port = stored_port();
    const int old_pid = stored_pid();
    {
        qw::EngineProcessSlot& slot = qw::engine_process();
        std::lock_guard lock(slot.mutex);
        // The child is killed while the slot's lock is held, so the supervisor cannot use it in
        // between.
        ASSERT_TRUE(slot.process->child.kill_and_wait(qw::test::patience));
    }
    // The transcription finds the stored child dead and starts a new one before answering.
    auto text = qw::transcribe(speech_like(16'000), "de", qw::TranscriptionLength::Dictation);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->find('\n'), std::string::npos);
    EXPECT_NE(stored_pid(), old_pid);
    EXPECT_NE(stored_port(), old_port);
    EXPECT_TRUE(healthy(stored_port()));
    EXPECT_EQ(count_of(env.log_text(), "Spracherkennung startet ("), 2u);
    EXPECT_TRUE(qw::test::engine_status_now().ready);
}

TEST(EngineSupervisor, AStartIsIgnoredWhileStartingOrReady)
{
    qw::test::EngineTestEnv env;
    qw::AppState& state = qw::test::test_app_state();
    for (bool ready : {false, true}) {
        {
            std::lock_guard lock(state.engine_status_mutex);
            // The status is preset to a state the thread must not touch: starting on the first
            // pass and ready on the second, with sentinel error and progress values.
            state.engine_status = qw::EngineStatus{.last_error = "alt", .download_progress = 0.5f, .ready = ready, .starting = !ready};
        }
        qw::start_engine_thread();
        // Any change to these fields within 300 ms means the start was not ignored.
        EXPECT_TRUE(qw::test::never_within(300ms, [&] {
            const qw::EngineStatus now = qw::test::engine_status_now();
            return now.last_error != "alt" || now.download_progress != 0.5f || now.starting != !ready;
        })) << "the ignored start changed the status";
        const qw::EngineStatus status = qw::test::engine_status_now();
        EXPECT_EQ(status.last_error, "alt");
        EXPECT_EQ(status.download_progress, 0.5f);
        EXPECT_EQ(status.starting, !ready);
    }
    EXPECT_EQ(env.log_text().find("Spracherkennung"), std::string::npos) << env.log_text();
}

TEST(EngineSupervisor, FailedStartRecordsTheErrorAndARetryClearsTheOldOne)
{
    qw::test::EngineTestEnv env;
    qw::test::TempDir empty;
    qw::set_engine_dir(empty.path());
    qw::platform::pretend_cpu_features(all_features);
    // A model of the accepted size (sparse), so no download is tried.
    fs::create_directories(qw::model_path().parent_path());
    qw::test::write_file(qw::model_path(), "");
    fs::resize_file(qw::model_path(), qw::MODEL_MIN_BYTES);

    qw::AppState& state = qw::test::test_app_state();
    {
        std::lock_guard lock(state.engine_status_mutex);
        state.engine_status.last_error = "ein alter Fehler";
        state.engine_status.download_progress = 0.25f;
    }
    qw::start_engine_thread();
    ASSERT_TRUE(qw::test::eventually([] { return !qw::test::engine_status_now().starting; }));
    // The folder is empty and all features are present, so the AVX2 program is the one reported
    // missing.
    const std::string expected = (empty.path() / "quenlo-whisper-engine-avx2").string() + " fehlt";
    const qw::EngineStatus status = qw::test::engine_status_now();
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.last_error, expected);
    // The old progress is cleared as well as the old error being replaced.
    EXPECT_FALSE(status.download_progress);
    const std::string log = env.log_text();
    EXPECT_NE(log.find("] Spracherkennung konnte nicht geladen werden: " + expected + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sprachmodell"), std::string::npos) << log;
}

// Lists which programs exist in the engine folder and which name must be reported missing. For
// example, when all features are present and only the baseline program exists, the AVX2 program is
// still reported missing, because the supervisor never falls back to the other build.
struct ProgramCase {
    const char* name;
    CpuFeatures cpu;
    std::vector<std::string> present;
    std::string missing;  // the program whose absence is reported
};

// Makes Google Test print the case name instead of the struct's bytes.
void PrintTo(const ProgramCase& c, std::ostream* out)
{
    *out << c.name;
}

class EngineProgramChoice : public testing::TestWithParam<ProgramCase> {};

TEST_P(EngineProgramChoice, NamesTheMissingProgramAndTriesNoOther)
{
    qw::test::EngineTestEnv env;
    qw::test::TempDir engines;
    for (const auto& name : GetParam().present)
        write_program(engines / name, "#!/bin/sh\nexec sleep 600\n");
    qw::set_engine_dir(engines.path());
    qw::platform::pretend_cpu_features(GetParam().cpu);
    auto result = qw::ensure_engine();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (engines.path() / GetParam().missing).string() + " fehlt");
    EXPECT_FALSE(stored_engine());
}

INSTANTIATE_TEST_SUITE_P(
    Processors, EngineProgramChoice,
    testing::Values(
        ProgramCase{"AllFeaturesNothingThere", all_features, {}, "quenlo-whisper-engine-avx2"},
        ProgramCase{"AllFeaturesOnlyBaselineThere", all_features, {"quenlo-whisper-engine"}, "quenlo-whisper-engine-avx2"},
        ProgramCase{"NoFmaOnlyAvx2There", {.avx2 = true, .fma = false, .f16c = true}, {"quenlo-whisper-engine-avx2"}, "quenlo-whisper-engine"},
        ProgramCase{"NoF16cOnlyAvx2There", {.avx2 = true, .fma = true, .f16c = false}, {"quenlo-whisper-engine-avx2"}, "quenlo-whisper-engine"},
        ProgramCase{"NoAvx2OnlyAvx2There", {.avx2 = false, .fma = true, .f16c = true}, {"quenlo-whisper-engine-avx2"}, "quenlo-whisper-engine"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineSupervisor, ADanglingLinkAtTheProgramsPlaceCountsAsMissing)
{
    qw::test::EngineTestEnv env;
    qw::test::TempDir engines;
    // The link points to a file that does not exist, so the engine path resolves to nothing and
    // counts as missing.
    fs::create_symlink(engines / "removed-engine", engines / "quenlo-whisper-engine-avx2");
    qw::set_engine_dir(engines.path());
    qw::platform::pretend_cpu_features(all_features);
    auto result = qw::ensure_engine();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (engines.path() / "quenlo-whisper-engine-avx2").string() + " fehlt");
    EXPECT_FALSE(stored_engine());
}

TEST(EngineSupervisor, ProcessorWithoutFmaGetsTheRealBaselineEngine)
{
    qw::test::EngineTestEnv env;
    env.place_model();
    qw::platform::pretend_cpu_features(CpuFeatures{.avx2 = true, .fma = false, .f16c = true});
    auto started = qw::ensure_engine();
    ASSERT_TRUE(started) << started.error();
    // Without FMA, the baseline build is started even though AVX2 is present.
    EXPECT_EQ(command_line(stored_pid()).front(), (qw::test::bin_dir() / "quenlo-whisper-engine").string());
    EXPECT_NE(env.log_text().find("Spracherkennung startet (quenlo-whisper-engine, Port "), std::string::npos);
    EXPECT_TRUE(healthy(stored_port()));
}

// Pairs a script with the exact error text expected when that script ends during startup.
struct ExitCase {
    const char* name;
    std::string script;
    std::string error;
};

void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.name;
}

class EngineEndsAtStart : public testing::TestWithParam<ExitCase> {};

TEST_P(EngineEndsAtStart, ReportsTheExitStatusAndForgetsTheChild)
{
    qw::test::EngineTestEnv env;
    qw::test::TempDir engines;
    qw::platform::pretend_cpu_features(all_features);
    write_program(engines / "quenlo-whisper-engine-avx2", GetParam().script);
    qw::set_engine_dir(engines.path());
    auto result = qw::ensure_engine();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().error);
    EXPECT_FALSE(stored_engine());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EngineEndsAtStart,
    testing::Values(ExitCase{"ExitCodeOne", "#!/bin/sh\nexit 1\n", "Spracherkennung beendet (exit code: 1)"},
                    ExitCase{"ExitCodeZero", "#!/bin/sh\nexit 0\n", "Spracherkennung beendet (exit code: 0)"},
                    ExitCase{"KilledBySignal", "#!/bin/sh\nkill -9 $$\n", "Spracherkennung beendet (signal: 9 (SIGKILL))"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineSupervisor, RealEngineWithABrokenModelEndsWithItsExitCode)
{
    qw::test::EngineTestEnv env;
    fs::create_directories(qw::model_path().parent_path());
    qw::test::write_file(qw::model_path(), "this is no model");
    auto result = qw::ensure_engine();
    ASSERT_FALSE(result);
    // The real engine rejects the invalid model file and ends with code 3, which the supervisor
    // reports as an exit code.
    EXPECT_EQ(result.error(), "Spracherkennung beendet (exit code: 3)");
    EXPECT_FALSE(stored_engine());
}

TEST(EngineSupervisor, EngineThatNeverAnswersStaysStoredAndIsAcceptedNextTime)
{
    qw::test::EngineTestEnv env;
    qw::test::TempDir engines;
    qw::platform::pretend_cpu_features(all_features);
    write_program(engines / "quenlo-whisper-engine-avx2", "#!/bin/sh\nexec sleep 600\n");
    qw::set_engine_dir(engines.path());
    qw::SupervisorSettings settings = qw::supervisor_settings();
    // The readiness limit is shortened so the test takes about two seconds.
    settings.readiness_limit = 2s;  // instead of 300 s
    qw::configure_supervisor(settings);

    auto start = std::chrono::steady_clock::now();
    auto result = qw::ensure_engine();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Spracherkennung antwortet nicht");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(stored_engine());
    auto running = (*stored_engine())->child.try_wait();
    // try_wait succeeds and reports that the child has not exited, so it is still running after
    // the error.
    ASSERT_TRUE(running && !*running);

    // It is accepted without a health check (which it could never pass) and without a new start.
    const int pid = stored_pid();
    auto again = qw::ensure_engine();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(stored_pid(), pid);
    EXPECT_EQ(count_of(env.log_text(), "Spracherkennung startet ("), 1u);
}

TEST(EngineSupervisor, ProgramThatCannotBeStartedGivesTheSystemText)
{
    qw::test::EngineTestEnv env;
    qw::test::TempDir engines;
    qw::platform::pretend_cpu_features(all_features);
    qw::test::write_file(engines / "quenlo-whisper-engine-avx2", "#!/bin/sh\nexit 0\n");  // not executable
    qw::set_engine_dir(engines.path());
    auto result = qw::ensure_engine();
    ASSERT_FALSE(result);
    // The error is the operating system's text for the failed start, with no " fehlt" appended.
    EXPECT_EQ(result.error(), "Permission denied");
}

TEST(EngineSupervisor, EngineIsLookedForNextToTheProgramUnlessTheVariableNamesAFolder)
{
    qw::test::EngineTestEnv env;
    // Clearing the override makes the supervisor fall back to the environment variable and then to
    // the executable's own folder.
    qw::set_engine_dir(std::nullopt);
    qw::platform::pretend_cpu_features(all_features);
    ::unsetenv(qw::ENGINE_DIR_VARIABLE);
    // The test binary's own folder is where the engine is looked for when neither an override nor
    // the variable is set.
    const fs::path own_folder = fs::read_symlink("/proc/self/exe").parent_path();
    auto beside = qw::ensure_engine();
    ASSERT_FALSE(beside);
    EXPECT_EQ(beside.error(), (own_folder / "quenlo-whisper-engine-avx2").string() + " fehlt");

    qw::test::TempDir engines;
    ::setenv(qw::ENGINE_DIR_VARIABLE, engines.path().c_str(), 1);
    auto elsewhere = qw::ensure_engine();
    ::unsetenv(qw::ENGINE_DIR_VARIABLE);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), (engines.path() / "quenlo-whisper-engine-avx2").string() + " fehlt");
}

TEST(EngineThreads, LogicalProcessorsClampedToTwoToEight)
{
    // 0 processors gives 4 threads. Other counts are clamped to the range 2 to 8: 1 gives 2, and 9
    // or 128 gives 8.
    const std::vector<std::pair<unsigned, unsigned>> cases = {{0, 4}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {9, 8}, {128, 8}};
    for (auto [processors, threads] : cases)
        EXPECT_EQ(qw::engine_thread_count(processors), threads) << processors << " processors";
}

TEST(EnginePrograms, AllThreeFeaturesNeededForTheAvx2Build)
{
    for (int mask = 0; mask < 8; ++mask) {
        // Bit 0 is AVX2, bit 1 is FMA and bit 2 is F16C, so only mask 7 has all three features.
        const bool avx2 = mask & 1, fma = mask & 2, f16c = mask & 4;
        EXPECT_STREQ(qw::engine_program_name(avx2, fma, f16c),
                     mask == 7 ? "quenlo-whisper-engine-avx2" : "quenlo-whisper-engine")
            << mask;
    }
}

}  // namespace
