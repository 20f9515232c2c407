// The engine's command line and start-up checks, run on the real programs: the usage text, what
// each option sets (seen through the usage text, which shows the parsed values), and the exit
// codes and messages of every check before the server starts.
#include <algorithm>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "damaged_models.h"
#include "engine_runner.h"
#include "test_support.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine_runner;
using qw::test::engine::damaged_models;
using qw::test::engine::DamagedModel;

// Builds the threads default the way the usage text prints it. It takes the processor count from
// std::thread::hardware_concurrency, caps it at 4, and left-justifies it in a seven-character
// field. On an eight-core machine min(8, 4) gives "4      ", and on two cores it gives "2      ".
// The standard lets hardware_concurrency return 0 when the count is unknown, which here gives "0
// ".
std::string default_threads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    char value[16];
    // The width of 7 matches the bracketed value column of the usage lines, so a one-digit value
    // has six spaces before "]". Sixteen bytes hold any unsigned value with its padding.
    std::snprintf(value, sizeof value, "%-7u", std::min(hardware, 4u));
    return value;
}

// The usage text with every default value, as the engine must print it.
std::vector<std::string> default_usage_lines(const std::string& program) {
    // The list starts and ends with an empty string, so the joined text begins with a line feed
    // and ends with an empty line. The threads line depends on this machine's processor count
    // through default_threads().
    return {
        "",
        "usage: " + program + " [options] ",
        "",
        "options:",
        "  -h,        --help                      [default] show this help message and exit",
        "  -t N,      --threads N                 [" + default_threads() + "] number of threads to use during computation",
        "  -p N,      --processors N              [1      ] number of processors to use during computation",
        "  -ot N,     --offset-t N                [0      ] time offset in milliseconds",
        "  -on N,     --offset-n N                [0      ] segment index offset",
        "  -d  N,     --duration N                [0      ] duration of audio to process in milliseconds",
        "  -mc N,     --max-context N             [-1     ] maximum number of text context tokens to store",
        "  -ml N,     --max-len N                 [0      ] maximum segment length in characters",
        "  -sow,      --split-on-word             [false  ] split on word rather than on token",
        "  -bo N,     --best-of N                 [2      ] number of best candidates to keep",
        "  -bs N,     --beam-size N               [-1     ] beam size for beam search",
        "  -ac N,     --audio-ctx N               [0      ] audio context size (0 - all)",
        "  -wt N,     --word-thold N              [0.01   ] word timestamp probability threshold",
        "  -et N,     --entropy-thold N           [2.40   ] entropy threshold for decoder fail",
        "  -lpt N,    --logprob-thold N           [-1.00  ] log probability threshold for decoder fail",
        "  -debug,    --debug-mode                [false  ] enable debug mode (eg. dump log_mel)",
        "  -tr,       --translate                 [false  ] translate from source language to english",
        "  -di,       --diarize                   [false  ] stereo audio diarization",
        "  -tdrz,     --tinydiarize               [false  ] enable tinydiarize (requires a tdrz model)",
        "  -nf,       --no-fallback               [false  ] do not use temperature fallback while decoding",
        "  -ps,       --print-special             [false  ] print special tokens",
        "  -pc,       --print-colors              [false  ] print colors",
        "  -pr,       --print-realtime            [false  ] print output in realtime",
        "  -pp,       --print-progress            [false  ] print progress",
        "  -nt,       --no-timestamps             [false  ] do not print timestamps",
        "  -l LANG,   --language LANG             [en     ] spoken language ('auto' for auto-detect)",
        "  -dl,       --detect-language           [false  ] exit after automatically detecting language",
        "             --prompt PROMPT             [       ] initial prompt",
        "             --carry-initial-prompt      [false  ] always prepend initial prompt",
        "  -m FNAME,  --model FNAME               [models/ggml-base.en.bin] model path",
        "  -oved D,   --ov-e-device DNAME         [CPU    ] the OpenVINO device used for encode inference",
        "  -dtw MODEL --dtw MODEL                 [       ] compute token-level timestamps",
        "  --host HOST,                           [127.0.0.1] Hostname/ip-adress for the server, or a unix socket path ending in .sock",
        "  --port PORT,                           [8080   ] Port number for the server",
        "  --public PATH,                         [public ] Path to the public folder",
        "  --request-path PATH,                   [       ] Request path for all requests",
        "  --inference-path PATH,                 [/inference] Inference path for all requests",
        "  --convert,                             [false  ] Convert audio to WAV, requires ffmpeg on the server",
        "  --tmp-dir,                             [.      ] Temporary directory for ffmpeg transcoded files",
        "  --max-request-bytes N,                 [1000000000] Largest request body read; larger ones are refused (413)",
        "  -sns,      --suppress-nst              [false  ] suppress non-speech tokens",
        "  -nth N,    --no-speech-thold N         [0.60   ] no speech threshold",
        "  -ng,       --no-gpu                    [false  ] do not use gpu",
        "  -dev N,    --device N                  [0      ] GPU device ID (default: 0)",
        "  -fa,       --flash-attn                [true   ] enable flash attention",
        "  -nfa,      --no-flash-attn             [false  ] disable flash attention",
        "  -nlp,      --no-language-probabilities [false  ] exclude language probabilities from verbose_json output",
        "",
        "Voice Activity Detection (VAD) options:",
        "             --vad                           [false  ] enable Voice Activity Detection (VAD)",
        "  -vm FNAME, --vad-model FNAME               [       ] VAD model path",
        "  -vt N,     --vad-threshold N               [0.50   ] VAD threshold for speech recognition",
        "  -vspd N,   --vad-min-speech-duration-ms  N [250    ] VAD min speech duration (0.0-1.0)",
        "  -vsd N,    --vad-min-silence-duration-ms N [100    ] VAD min silence duration (to split segments)",
        "  -vmsd N,   --vad-max-speech-duration-s   N [FLT_MAX] VAD max speech duration (auto-split longer)",
        "  -vp N,     --vad-speech-pad-ms           N [30     ] VAD speech padding (extend segments)",
        "  -vo N,     --vad-samples-overlap         N [0.10   ] VAD samples overlap (seconds between segments)",
        "",
    };
}

// Puts a line feed after every line, the last one included: {"", "a", ""} becomes "\na\n\n", and
// an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// This is the expected stderr of a plain help run. The program string goes into the "usage:" line
// as given, so callers pass the same path the engine was started by.
std::string default_usage(const std::string& program) {
    return join_lines(default_usage_lines(program));
}

// The default usage text with some lines replaced; each key is the start of exactly one line.
std::string usage_with(const std::string& program, const std::vector<std::pair<std::string, std::string>>& changes) {
    // Works on a fresh copy of the default lines. The changes are applied in order, and each one
    // replaces the whole matching line with its replacement text.
    auto lines = default_usage_lines(program);
    for (const auto& [start, replacement] : changes) {
        // The key must end where the option's names end: "  -nt" is not "  -nth N,".
        const auto is_line = [&](const std::string& line) {
            // A key matches a line only if the line is longer than the key and the next character
            // is ',' or ' '. For example, key "  -t N" matches "  -t N,      --threads N" at the
            // ','. Key "  -nt" matches "  -nt,       --no-timestamps" but not "  -nth N,
            // --no-speech-thold", where 'h' follows.
            return line.starts_with(start) && line.size() > start.size() &&
                   (line[start.size()] == ',' || line[start.size()] == ' ');
        };
        // A key that matches no line or several lines fails the test here. The loop still runs and
        // replaces nothing or every match, so the text comparison that follows may fail as well.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_line), 1) << "unknown usage line key: " << start;
        for (auto& line : lines) {
            if (is_line(line)) {
                line = replacement;
            }
        }
    }
    // The joined text has the same framing as default_usage(), so an empty change list gives
    // exactly the default text.
    return join_lines(lines);
}

// A value-parameterized fixture: GetParam() is the program name, and every TEST_P below runs once
// for each value instantiated on the next line.
class Programs : public ::testing::TestWithParam<std::string> {};

// The AVX2 program and the baseline program must show the same command-line behaviour; the test
// names get the prefix "Engine".
INSTANTIATE_TEST_SUITE_P(Engine, Programs, ::testing::Values(k_avx2_program, k_baseline_program));

TEST_P(Programs, HelpPrintsTheExactUsageTextAndExitsZero) {
    // Both spellings of the help option are checked in turn, and the message after each assertion
    // names the option that failed.
    for (const char* option : {"-h", "--help"}) {
        const Outcome run = run_engine(GetParam(), {option});
        EXPECT_EQ(run.code, 0) << option;
        // The engine prints the usage line with the program path it was started by, so the
        // expected text is built from program_path() of the same name. Any change to a default, a
        // padding width or a description breaks this byte-for-byte comparison.
        EXPECT_EQ(run.err, default_usage(program_path(GetParam()))) << option;
        EXPECT_EQ(run.out, "") << option;
    }
}

// One parsing case. name labels failures, args holds the options under test, env adds environment
// variables for the run, and changed_lines holds usage_with() keys with their replacement lines.
// An empty changed_lines means the usage text must equal the defaults.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;  // "-h" is appended
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> changed_lines;
};

// Each case's options, then "-h": the usage text shows what the options set, and that nothing
// else changed.
const std::vector<ParseCase>& parse_cases() {
    // Built once on the first call and kept for the rest of the run. Notable cases: numbers print
    // rounded to two decimals ("3.14159" shows 3.14), and integer options keep only their leading
    // digits ("12x" gives 12, "  +3" gives 3). The later of two spellings wins, and "-nfa" after
    // "-fa" turns flash attention off, while the reverse order leaves every line at its default.
    // "-vmsd 30" shows six decimals where its default shows FLT_MAX, and "-fp" and "--font-path"
    // are accepted yet change no line.
    static const std::vector<ParseCase> cases = {
        {"no options", {}, {}, {}},
        {"application command line",
         {"-m", "/models/m.bin", "--host", "127.0.0.1", "--port", "43117", "-t", "3", "-l", "de", "-nt"},
         {},
         {{"  -m FNAME", "  -m FNAME,  --model FNAME               [/models/m.bin] model path"},
          {"  --port", "  --port PORT,                           [43117  ] Port number for the server"},
          {"  -t N", "  -t N,      --threads N                 [3      ] number of threads to use during computation"},
          {"  -l LANG", "  -l LANG,   --language LANG             [de     ] spoken language ('auto' for auto-detect)"},
          {"  -nt", "  -nt,       --no-timestamps             [true   ] do not print timestamps"}}},
        {"long names",
         {"--threads", "6", "--processors", "2", "--offset-t", "100", "--offset-n", "3", "--duration", "900",
          "--max-context", "64", "--max-len", "12", "--best-of", "5", "--beam-size", "4", "--audio-ctx", "512"},
         {},
         {{"  -t N", "  -t N,      --threads N                 [6      ] number of threads to use during computation"},
          {"  -p N", "  -p N,      --processors N              [2      ] number of processors to use during computation"},
          {"  -ot N", "  -ot N,     --offset-t N                [100    ] time offset in milliseconds"},
          {"  -on N", "  -on N,     --offset-n N                [3      ] segment index offset"},
          {"  -d  N", "  -d  N,     --duration N                [900    ] duration of audio to process in milliseconds"},
          {"  -mc N", "  -mc N,     --max-context N             [64     ] maximum number of text context tokens to store"},
          {"  -ml N", "  -ml N,     --max-len N                 [12     ] maximum segment length in characters"},
          {"  -bo N", "  -bo N,     --best-of N                 [5      ] number of best candidates to keep"},
          {"  -bs N", "  -bs N,     --beam-size N               [4      ] beam size for beam search"},
          {"  -ac N", "  -ac N,     --audio-ctx N               [512    ] audio context size (0 - all)"}}},
        {"flags by short name",
         {"-sow", "-debug", "-tr", "-di", "-tdrz", "-ps", "-pc", "-pr", "-pp", "-dl", "-sns", "-nlp"},
         {},
         {{"  -sow", "  -sow,      --split-on-word             [true   ] split on word rather than on token"},
          {"  -debug", "  -debug,    --debug-mode                [true   ] enable debug mode (eg. dump log_mel)"},
          {"  -tr", "  -tr,       --translate                 [true   ] translate from source language to english"},
          {"  -di", "  -di,       --diarize                   [true   ] stereo audio diarization"},
          {"  -tdrz", "  -tdrz,     --tinydiarize               [true   ] enable tinydiarize (requires a tdrz model)"},
          {"  -ps", "  -ps,       --print-special             [true   ] print special tokens"},
          {"  -pc", "  -pc,       --print-colors              [true   ] print colors"},
          {"  -pr", "  -pr,       --print-realtime            [true   ] print output in realtime"},
          {"  -pp", "  -pp,       --print-progress            [true   ] print progress"},
          {"  -dl", "  -dl,       --detect-language           [true   ] exit after automatically detecting language"},
          {"  -sns", "  -sns,      --suppress-nst              [true   ] suppress non-speech tokens"},
          {"  -nlp", "  -nlp,      --no-language-probabilities [true   ] exclude language probabilities from verbose_json output"}}},
        {"flags by long name",
         {"--split-on-word", "--debug-mode", "--translate", "--carry-initial-prompt", "--convert", "--vad",
          "--no-gpu"},
         {},
         {{"  -sow", "  -sow,      --split-on-word             [true   ] split on word rather than on token"},
          {"  -debug", "  -debug,    --debug-mode                [true   ] enable debug mode (eg. dump log_mel)"},
          {"  -tr", "  -tr,       --translate                 [true   ] translate from source language to english"},
          {"             --carry-initial-prompt", "             --carry-initial-prompt      [true   ] always prepend initial prompt"},
          {"  --convert", "  --convert,                             [true   ] Convert audio to WAV, requires ffmpeg on the server"},
          {"             --vad", "             --vad                           [true   ] enable Voice Activity Detection (VAD)"},
          {"  -ng", "  -ng,       --no-gpu                    [true   ] do not use gpu"}}},
        {"floats with two decimals",
         {"-wt", "1e-2", "-et", "3.14159", "-lpt", "-0.5", "-nth", "0.25", "-vt", "0.875", "-vo", "1"},
         {},
         {{"  -wt N", "  -wt N,     --word-thold N              [0.01   ] word timestamp probability threshold"},
          {"  -et N", "  -et N,     --entropy-thold N           [3.14   ] entropy threshold for decoder fail"},
          {"  -lpt N", "  -lpt N,    --logprob-thold N           [-0.50  ] log probability threshold for decoder fail"},
          {"  -nth N", "  -nth N,    --no-speech-thold N         [0.25   ] no speech threshold"},
          {"  -vt N", "  -vt N,     --vad-threshold N               [0.88   ] VAD threshold for speech recognition"},
          {"  -vo N", "  -vo N,     --vad-samples-overlap         N [1.00   ] VAD samples overlap (seconds between segments)"}}},
        {"integers take their leading digits", {"-t", "12x", "-p", "  +3", "--port", "-7"}, {},
         {{"  -t N", "  -t N,      --threads N                 [12     ] number of threads to use during computation"},
          {"  -p N", "  -p N,      --processors N              [3      ] number of processors to use during computation"},
          {"  --port", "  --port PORT,                           [-7     ] Port number for the server"}}},
        {"last occurrence wins", {"-t", "2", "--threads", "5", "-l", "fr", "--language", "it"}, {},
         {{"  -t N", "  -t N,      --threads N                 [5      ] number of threads to use during computation"},
          {"  -l LANG", "  -l LANG,   --language LANG             [it     ] spoken language ('auto' for auto-detect)"}}},
        {"strings as given, the empty one included",
         {"--prompt", "Hallo Welt", "-oved", "GPU", "-dtw", "large.v3", "--public", "", "--request-path", "/api",
          "--inference-path", "/x", "--tmp-dir", "/tmp/conv", "-vm", "vad.bin", "--host", "engine.sock"},
         {},
         {{"             --prompt", "             --prompt PROMPT             [Hallo Welt] initial prompt"},
          {"  -oved", "  -oved D,   --ov-e-device DNAME         [GPU    ] the OpenVINO device used for encode inference"},
          {"  -dtw", "  -dtw MODEL --dtw MODEL                 [large.v3] compute token-level timestamps"},
          {"  --public", "  --public PATH,                         [       ] Path to the public folder"},
          {"  --request-path", "  --request-path PATH,                   [/api   ] Request path for all requests"},
          {"  --inference-path", "  --inference-path PATH,                 [/x     ] Inference path for all requests"},
          {"  --tmp-dir", "  --tmp-dir,                             [/tmp/conv] Temporary directory for ffmpeg transcoded files"},
          {"  -vm", "  -vm FNAME, --vad-model FNAME               [vad.bin] VAD model path"},
          {"  --host", "  --host HOST,                           [engine.sock] Hostname/ip-adress for the server, or a unix socket path ending in .sock"}}},
        {"an unknown language is left to the start-up check", {"-l", "xx"}, {},
         {{"  -l LANG", "  -l LANG,   --language LANG             [xx     ] spoken language ('auto' for auto-detect)"}}},
        {"no gpu", {"-ng"}, {}, {{"  -ng", "  -ng,       --no-gpu                    [true   ] do not use gpu"}}},
        {"no flash attention", {"-nfa"}, {},
         {{"  -fa", "  -fa,       --flash-attn                [false  ] enable flash attention"},
          {"  -nfa", "  -nfa,      --no-flash-attn             [true   ] disable flash attention"}}},
        {"-fa then -nfa leaves it off", {"-fa", "-nfa"}, {},
         {{"  -fa", "  -fa,       --flash-attn                [false  ] enable flash attention"},
          {"  -nfa", "  -nfa,      --no-flash-attn             [true   ] disable flash attention"}}},
        {"-nfa then -fa leaves it on", {"-nfa", "--flash-attn"}, {}, {}},
        {"stored-only options change nothing else", {"-fp", "/usr/share/fonts/x.ttf", "--font-path", "y", "-nf"}, {},
         {{"  -nf", "  -nf,       --no-fallback               [true   ] do not use temperature fallback while decoding"}}},
        {"VAD numbers",
         {"-vspd", "500", "-vsd", "200", "-vmsd", "30", "-vp", "10"},
         {},
         {{"  -vspd", "  -vspd N,   --vad-min-speech-duration-ms  N [500    ] VAD min speech duration (0.0-1.0)"},
          {"  -vsd", "  -vsd N,    --vad-min-silence-duration-ms N [200    ] VAD min silence duration (to split segments)"},
          {"  -vmsd", "  -vmsd N,   --vad-max-speech-duration-s   N [30.000000] VAD max speech duration (auto-split longer)"},
          {"  -vp", "  -vp N,     --vad-speech-pad-ms           N [10     ] VAD speech padding (extend segments)"}}},
        {"device from the environment", {}, {{"WHISPER_ARG_DEVICE", "1"}},
         {{"  -dev", "  -dev N,    --device N                  [1      ] GPU device ID (default: 0)"}}},
        {"-dev overrides the environment", {"-dev", "2"}, {{"WHISPER_ARG_DEVICE", "1"}},
         {{"  -dev", "  -dev N,    --device N                  [2      ] GPU device ID (default: 0)"}}},
        {"--device overrides the environment", {"--device", "3"}, {{"WHISPER_ARG_DEVICE", "1"}},
         {{"  -dev", "  -dev N,    --device N                  [3      ] GPU device ID (default: 0)"}}},
    };
    // Returns a reference to the static vector, so every caller sees the same cases without
    // copying them.
    return cases;
}

// Runs each case through the real program, which parses the options, meets the final "-h" and
// prints the usage text with the values it parsed. Comparing the whole text checks both the
// changed lines and that every other line kept its default.
TEST_P(Programs, OptionsSetTheirFieldsAndNothingElse) {
    const std::string program = GetParam();
    for (const ParseCase& test : parse_cases()) {
        auto args = test.args;
        // "-h" goes last so that every option before it is parsed; options after it would never be
        // read, as HelpStopsParsingWhereItStands shows.
        args.push_back("-h");
        RunOptions options;
        // The case's variables are passed through RunOptions. The device cases rely on
        // WHISPER_ARG_DEVICE being read and on -dev or --device overriding it.
        options.env = test.env;
        const Outcome run = run_engine(program, args, options);
        EXPECT_EQ(run.code, 0) << test.name;
        EXPECT_EQ(run.err, usage_with(program_path(program), test.changed_lines)) << test.name;
    }
}

// Options before "-h" still take effect, so "-t 7" shows as 7. The "-t 1" after it and the unknown
// "bogus" are never seen, so no error is printed and the code is 0.
TEST(CommandLine, HelpStopsParsingWhereItStands) {
    // Nothing after "-h" is looked at: neither the unknown argument nor the later option.
    const Outcome run = run_engine(k_avx2_program, {"-t", "7", "-h", "bogus", "-t", "1"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err,
              usage_with(program_path(k_avx2_program),
                         {{"  -t N", "  -t N,      --threads N                 [7      ] number of threads to use during computation"}}));
}

// An unknown argument ends parsing. Stderr gets "error: unknown argument: " plus the argument,
// followed by the usage text holding the values parsed up to that point, and the exit code is
// still 0.
TEST(CommandLine, UnknownArgumentsPrintTheMessageAndTheUsageSoFar) {
    const std::string program = program_path(k_avx2_program);
    const std::string threads8 = "  -t N,      --threads N                 [8      ] number of threads to use during computation";
    struct Case {
        std::vector<std::string> args;
        std::string named;
        std::vector<std::pair<std::string, std::string>> changed_lines;
    };
    // A lone "-" counts as unknown, and "--threads=4" is not split at '='. "-T" shows that option
    // names are matched case by case, and "-ngnfa" is not read as two joined flags. "-prompt"
    // needs its two dashes, and "stray" before "-h" is reported, so the help is never reached. The
    // "-t 8" in some cases shows that earlier values appear in the usage text.
    const std::vector<Case> cases = {
        {{"-t", "8", "bogus"}, "bogus", {{"  -t N", threads8}}},
        {{"-t", "8", "-"}, "-", {{"  -t N", threads8}}},
        {{"--threads=4"}, "--threads=4", {}},
        {{"-T", "4"}, "-T", {}},
        {{"-ngnfa"}, "-ngnfa", {}},
        {{"-t", "8", "-prompt", "x"}, "-prompt", {{"  -t N", threads8}}},
        {{"-t", "8", "stray", "-h"}, "stray", {{"  -t N", threads8}}},
    };
    for (const Case& test : cases) {
        const Outcome run = run_engine(k_avx2_program, test.args);
        // The exit code is 0 even after an error, as with the parser's other errors below.
        EXPECT_EQ(run.code, 0) << test.named;
        EXPECT_EQ(run.err, "error: unknown argument: " + test.named + "\n" + usage_with(program, test.changed_lines))
            << test.named;
    }
}

// The conversions that fail (no leading number, out of range, no value at all) are reported like
// the parser's other errors: a message, the usage text, exit code 0, and the server never starts.
TEST(CommandLine, UnusableNumbersAndMissingValuesAreReported) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string message;
    };
    // The cases cover text with no leading digits ("many", "x1") and a value beyond the integer
    // range ("99999999999") or the floating-point range ("1e999"). They also cover an option that
    // ends the command line with no value, and a WHISPER_ARG_DEVICE that is not a number, which
    // fails even with no arguments at all.
    const std::vector<Case> cases = {
        {{"-t", "many"}, {}, "error: invalid integer value for argument -t: 'many'\n"},
        {{"--port", "99999999999"}, {}, "error: invalid integer value for argument --port: '99999999999'\n"},
        {{"-wt", "x1"}, {}, "error: invalid number value for argument -wt: 'x1'\n"},
        {{"-et", "1e999"}, {}, "error: invalid number value for argument -et: '1e999'\n"},
        {{"-m"}, {}, "error: missing value for argument: -m\n"},
        {{"-t", "2", "--port"}, {}, "error: missing value for argument: --port\n"},
        {{}, {{"WHISPER_ARG_DEVICE", "gpu0"}}, "error: WHISPER_ARG_DEVICE is not a device number: 'gpu0'\n"},
    };
    for (const Case& test : cases) {
        RunOptions options;
        options.env = test.env;
        const Outcome run = run_engine(k_avx2_program, test.args, options);
        EXPECT_EQ(run.code, 0) << test.message;
        // The message must open stderr with nothing printed before it; the usage text comes after
        // it.
        EXPECT_TRUE(run.err.starts_with(test.message)) << run.err;
        EXPECT_NE(run.err.find("usage: "), std::string::npos) << test.message;
        // An absent "listening" on stdout is how these tests see that the server never started.
        EXPECT_EQ(run.out.find("listening"), std::string::npos) << test.message;
    }
}

// The start-up checks that run before the model is read: a model path that does not exist shows
// that each check ends the program before the model load would have failed with code 3. The
// checks that print the usage text show the parsed values in it.
TEST_P(Programs, StartupChecksEndBeforeTheModelIsRead) {
    // Runs for both programs, since each must make these checks before touching the model.
    const std::string program = GetParam();
    // Every case appends "-m /nonexistent/model.bin", so each expected usage text also carries
    // this model line.
    const std::string model_line = "  -m FNAME,  --model FNAME               [/nonexistent/model.bin] model path";
    // Formats a language line the way the usage text pads it, left-justified in seven characters:
    // "xx" becomes "[xx     ]" and the empty string becomes "[       ]". The 160-byte buffer is
    // longer than any line made here.
    const auto language_line = [](const std::string& value) {
        char line[160];
        std::snprintf(line, sizeof line, "  -l LANG,   --language LANG             [%-7s] spoken language ('auto' for auto-detect)",
                      value.c_str());
        return std::string(line);
    };
    const std::string diarize_line = "  -di,       --diarize                   [true   ] stereo audio diarization";
    const std::string tdrz_line = "  -tdrz,     --tinydiarize               [true   ] enable tinydiarize (requires a tdrz model)";
    // Does the same for the request-body bound: "0" becomes "[0      ]" and "-1" becomes "[-1
    // ]".
    const auto bound_line = [](const std::string& value) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "  --max-request-bytes N,                 [%-7s] Largest request body read; larger ones are "
                      "refused (413)",
                      value.c_str());
        return std::string(line);
    };
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
        std::optional<std::vector<std::pair<std::string, std::string>>> usage_lines;  // none: no usage text
    };
    // The language check rejects "xx", the upper-case "DE" and the empty string. Diarize and
    // tinydiarize clash in either order, and a request-body bound of 0 or below is refused; these
    // cases exit with code 0 and print the usage text. The DTW preset names, which differ from
    // "large.v3" or "large.v3.turbo" only in case or in '-' for '.', exit with code 3 and print no
    // usage text. That is why the check for the model-load message below matters for them.
    const std::vector<Case> cases = {
        {{"-l", "xx"}, 0, "error: unknown language 'xx'\n", {{{"  -l LANG", language_line("xx")}}}},
        {{"-l", "DE"}, 0, "error: unknown language 'DE'\n", {{{"  -l LANG", language_line("DE")}}}},
        {{"-l", ""}, 0, "error: unknown language ''\n", {{{"  -l LANG", language_line("")}}}},
        {{"-di", "-tdrz"}, 0, "error: cannot use both --diarize and --tinydiarize\n",
         {{{"  -di", diarize_line}, {"  -tdrz", tdrz_line}}}},
        {{"--tinydiarize", "--diarize"}, 0, "error: cannot use both --diarize and --tinydiarize\n",
         {{{"  -di", diarize_line}, {"  -tdrz", tdrz_line}}}},
        {{"--max-request-bytes", "0"}, 0, "error: --max-request-bytes must be above 0\n",
         {{{"  --max-request-bytes", bound_line("0")}}}},
        {{"--max-request-bytes", "-1"}, 0, "error: --max-request-bytes must be above 0\n",
         {{{"  --max-request-bytes", bound_line("-1")}}}},
        {{"-dtw", "LARGE.V3"}, 3, "error: unknown DTW preset 'LARGE.V3'\n", std::nullopt},
        {{"--dtw", "large-v3"}, 3, "error: unknown DTW preset 'large-v3'\n", std::nullopt},
    };
    for (const Case& test : cases) {
        auto args = test.args;
        // This model path can never load, so a check that let the program go on would end in the
        // model-load error with code 3. The DTW cases share that code, and only the absent
        // model-load message below tells them apart.
        args.insert(args.end(), {"-m", "/nonexistent/model.bin"});
        const Outcome run = run_engine(program, args);
        EXPECT_EQ(run.code, test.code) << test.message;
        std::string expected_end = test.message;
        // Cases with usage text also see the model path in it, added as one more changed line.
        if (test.usage_lines) {
            auto lines = *test.usage_lines;
            lines.emplace_back("  -m FNAME", model_line);
            expected_end += usage_with(program_path(program), lines);
        }
        // ends_with allows other output before the message on stderr, but the message, and the
        // usage text if any, must close it.
        EXPECT_TRUE(run.err.ends_with(expected_end)) << run.err;
        EXPECT_EQ(run.err.find("failed to initialize whisper context"), std::string::npos) << test.message;
        EXPECT_EQ(run.out, "") << test.message;
    }
}

// Every model that cannot be loaded, whatever the reason, must end the program with code 3 and the
// context error before anything listens.
TEST(Startup, MissingOrUnreadableModelEndsWithCodeThree) {
    TempDir dir;
    write_file(dir / "not-a-model.bin", "this is no model");
    // Three unusable paths: one that does not exist, a file of plain text and a folder.
    std::vector<std::string> models = {"/nonexistent/model.bin", (dir / "not-a-model.bin").string(),
                                       dir.path().string()};
    // damaged_models() derives damaged variants from the bytes of the tiny synthetic model. Each
    // is written to its own file named after the list size at that moment (damaged3.bin,
    // damaged4.bin, and so on), so no name repeats.
    for (const DamagedModel& damaged : damaged_models(read_file(synthetic_model(ModelShape::Tiny)))) {
        models.push_back((dir / ("damaged" + std::to_string(models.size()) + ".bin")).string());
        write_file(models.back(), damaged.bytes);
    }
    for (const std::string& model : models) {
        // Each run gets its own free port, so the outcome depends on the model alone.
        const Outcome run = run_engine(k_avx2_program, {"-m", model, "--port", std::to_string(free_port())});
        EXPECT_EQ(run.code, 3) << model;
        EXPECT_NE(run.err.find("error: failed to initialize whisper context\n"), std::string::npos) << model;
        EXPECT_EQ(run.out.find("listening"), std::string::npos) << model;
    }
}

// Conversions need the engine's private folder inside --tmp-dir: without it the engine ends with
// code 1 before the model is read, saying why.
TEST(Startup, ConvertWithoutAPrivateFolderEndsWithCodeOneBeforeTheModel) {
    // The folder is named but never created, so the engine cannot set up its private folder in it.
    TempDir dir;
    const std::string missing = (dir / "missing").string();
    const Outcome run = run_engine(k_avx2_program, {"--convert", "--tmp-dir", missing, "-m", "/nonexistent/model.bin"});
    EXPECT_EQ(run.code, 1);
    // Only the folder's path before ": " is checked; the reason that follows is not.
    EXPECT_NE(run.err.find("error: cannot convert in the temporary folder '" + missing + "': "), std::string::npos)
        << run.err;
    // The missing context error shows the check ran before the model load.
    EXPECT_EQ(run.err.find("failed to initialize whisper context"), std::string::npos) << run.err;
}

// With PATH set to an empty folder, no ffmpeg can be found. Unlike the missing folder above, this
// check ends with code 0 and writes its message to stdout.
TEST(Startup, ConvertWithoutFfmpegEndsWithCodeZeroBeforeTheModel) {
    TempDir empty_path;
    RunOptions options;
    options.env = {{"PATH", empty_path.path().string()}};
    const Outcome run = run_engine(k_avx2_program, {"--convert", "-m", "/nonexistent/model.bin"}, options);
    EXPECT_EQ(run.code, 0);
    // The message ends without a line feed.
    const std::string message =
        "ffmpeg is not found. Please ensure that ffmpeg is installed and that its executable is included in your "
        "system's PATH. ";
    // Guards the substr below. With a shorter stdout, size() - message.size() would wrap around as
    // unsigned, and substr would throw std::out_of_range instead of failing the comparison.
    ASSERT_GE(run.out.size(), message.size());
    EXPECT_EQ(run.out.substr(run.out.size() - message.size()), message);
    EXPECT_EQ(run.err.find("failed to initialize whisper context"), std::string::npos);
}

// Relies on ffmpeg being on the test machine's PATH. Code 3 from the nonexistent model shows the
// program passed the ffmpeg check and went on.
TEST(Startup, ConvertWithFfmpegSaysSoAndGoesOn) {
    const Outcome run = run_engine(k_avx2_program, {"--convert", "-m", "/nonexistent/model.bin"});
    EXPECT_EQ(run.code, 3);  // it went on to the model load
    EXPECT_NE(run.out.find("ffmpeg is available.\n"), std::string::npos);
}

// A preset that names more heads than the model has makes the library refuse the model, which
// shows that the preset reached it. With flash attention on (the default) the library switches
// token-level timestamps off, so the same preset loads.
TEST(Startup, DtwPresetReachesTheSpeechLibrary) {
    // Both runs use the same tiny synthetic model and preset; only the flash-attention setting
    // differs.
    const std::string model = synthetic_model(ModelShape::Tiny).string();
    {
        // "-nfa" keeps token-level timestamps on, so the preset reaches the library, which refuses
        // the model.
        const Outcome run = run_engine(k_avx2_program, {"-m", model, "-nfa", "-dtw", "large.v3.turbo", "--port",
                                                        std::to_string(free_port())});
        EXPECT_EQ(run.code, 3);
        EXPECT_NE(run.err.find("error: failed to initialize whisper context\n"), std::string::npos);
    }
    {
        // With flash attention at its default, the same preset must let the server start and
        // listen.
        Server server({.args = {"-dtw", "large.v3.turbo"}});
        EXPECT_TRUE(server.listening()) << server.child().stderr_text();
    }
}

// "auto" is not checked against the language list, so the server starts and answers /health with
// 200.
TEST(Startup, AutoLanguageSkipsTheLanguageCheck) {
    Server server({.args = {"-l", "auto"}});
    ASSERT_TRUE(server.listening()) << server.child().stderr_text();
    auto res = server.client()->Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// Opens a TCP socket bound to the given port on the loopback address and listening with a backlog
// of 4. It returns the descriptor, which the caller must close, or -1 when bind or listen fails.
int listening_socket(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;  // the port is held bound for this process, see free_port()
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // On failure the descriptor is closed here, so callers only close a non-negative result.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Holds the port with a listening socket of this process while the engine tries to bind it; the
// engine must give up with code 1.
TEST(Startup, PortInUseEndsWithCodeOne) {
    const std::string model = synthetic_model(ModelShape::Tiny).string();
    const int port = free_port();
    const int fd = listening_socket(port);
    ASSERT_GE(fd, 0);
    const Outcome run = run_engine(k_avx2_program, {"-m", model, "--port", std::to_string(port)});
    ::close(fd);
    EXPECT_EQ(run.code, 1);
    // The message must stand on a line of its own, with a line feed before it and an empty line
    // after it, and it names the default host 127.0.0.1.
    EXPECT_NE(run.err.find("\ncouldn't bind to server socket: hostname=127.0.0.1 port=" + std::to_string(port) +
                           "\n\n"),
              std::string::npos)
        << run.err;
}

// A second engine must not share the port of a running one.
TEST(Startup, PortOfARunningEngineIsInUse) {
    // The first engine, started through the Server helper, must already listen before the second
    // one starts.
    Server first;
    ASSERT_TRUE(first.listening());
    // The second engine is the baseline program and is given the first engine's port, so a clash
    // between the two builds is covered too.
    const Outcome second = run_engine(
        k_baseline_program,
        {"-m", synthetic_model(ModelShape::Tiny).string(), "--port", std::to_string(first.port())});
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("couldn't bind to server socket: hostname=127.0.0.1 port=" +
                              std::to_string(first.port())),
              std::string::npos);
}

TEST(Startup, HostOfFourCharactersSockIsATcpHost) {
    // "sock" does not end a local socket path: it is bound as a TCP host name, which does not
    // resolve here, so the TCP bind message appears.
    const int port = free_port();
    // The host and port both appear in the bind message, the same form as for a taken port.
    const Outcome run = run_engine(k_avx2_program, {"-m", synthetic_model(ModelShape::Tiny).string(), "--host",
                                                    "sock", "--port", std::to_string(port)});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("couldn't bind to server socket: hostname=sock port=" + std::to_string(port)),
              std::string::npos)
        << run.err;
}

// Both local socket paths must end the program with code 1 and the unix socket message, with a
// line feed before it and an empty line after it.
TEST(Startup, UnusableLocalSocketPathEndsWithCodeOne) {
    TempDir dir;
    // A name of 200 characters plus ".sock" is longer than the path a Linux sockaddr_un can hold,
    // so binding it cannot succeed.
    const std::string too_long = (dir.path() / (std::string(200, 'a') + ".sock")).string();
    // The "missing" folder is never created, so the socket file cannot be made in it.
    const std::string no_folder = (dir.path() / "missing" / "e.sock").string();
    for (const std::string& path : {too_long, no_folder}) {
        const Outcome run = run_engine(k_avx2_program, {"-m", synthetic_model(ModelShape::Tiny).string(), "--host",
                                                        path});
        EXPECT_EQ(run.code, 1) << path;
        EXPECT_NE(run.err.find("\ncouldn't bind to unix socket: " + path + "\n\n"), std::string::npos) << run.err;
    }
}

}  // namespace
