// The baseline program runs on processors without AVX: it completes a real transcription under an
// emulated CPU model that has none, while the AVX2 program cannot even start there.
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "engine_runner.h"
#include "test_support.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine_runner;

// A processor model with SSE4.2 but without AVX, AVX2, FMA and F16C.
const char* const k_cpu_model = "Nehalem";

std::vector<std::string> under_qemu(const std::string& program, const std::string& model, int port) {
    return {"qemu-x86_64", "-cpu", k_cpu_model, program_path(program), "-m", model, "--port", std::to_string(port),
            "-t", "2"};
}

TEST(BaselineCpu, BaselineProgramTranscribesWithoutAvx) {
    TempDir dir;
    ASSERT_EQ(run({"sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "tone.wav").string(), "synth", "1",
                   "sine", "440", "vol", "0.5"}),
              0);
    const int port = free_port();
    Child engine(under_qemu(k_baseline_program, synthetic_model(ModelShape::Tiny).string(), port),
                 {.working_dir = dir.path()});
    ASSERT_TRUE(eventually([&] { return engine.stdout_text().find("listening") != std::string::npos; }))
        << engine.stderr_text();

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(patience);
    // One second of audio, one candidate and no temperature fallback bound the decoding.
    const auto res = client.Post("/inference", httplib::MultipartFormDataItems{
                                                   {"file", read_file(dir / "tone.wav"), "tone.wav", "audio/wav"},
                                                   {"temperature_inc", "0", "", ""},
                                                   {"best_of", "1", "", ""},
                                                   {"response_format", "json", "", ""}});
    ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.stderr_text();
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(res->body.starts_with(R"({"text":)")) << res->body;

    engine.signal(SIGINT);
    EXPECT_EQ(engine.wait(), 0) << engine.stderr_text();
}

// The control: the same emulated processor rejects the AVX2 program with an illegal instruction,
// so the test above would catch a baseline program that used AVX.
TEST(BaselineCpu, Avx2ProgramCannotRunWithoutAvx) {
    TempDir dir;
    Child engine(under_qemu(k_avx2_program, synthetic_model(ModelShape::Tiny).string(), free_port()),
                 {.working_dir = dir.path()});
    EXPECT_EQ(engine.wait(), 128 + SIGILL) << engine.stderr_text();
}

}  // namespace
