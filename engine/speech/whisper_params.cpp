/*
 * Turns the server's command line into whisper_params and server_params, and prints the usage
 * text. A single option table maps each short and long name to a pointer to the field it sets. The
 * pointer's variant alternative decides the handling: bool fields are flags that store a fixed
 * value, while integer, float and string fields take the next argument. Parsing is one
 * left-to-right pass in which later options overwrite earlier ones. Help, an unknown option, a
 * missing value or a bad number prints usage and ends the process.
 */
#include "speech/whisper_params.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace {

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// Like the C library's decimal conversion: leading blanks, an optional sign, digits; whatever
// follows the digits is ignored. No digits, or a value outside 32 bits, gives nothing.
std::optional<int32_t> to_int32(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // errno is cleared first because strtol sets it on overflow but never resets it. A leftover
    // ERANGE would otherwise refuse a good number.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // strtol works in long. Where long is 64 bits, ERANGE alone would let values beyond 32 bits
    // through, so the explicit range check catches them. " -7" gives -7, "12abc" gives 12, and
    // both "abc" and "3000000000" give nothing.
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// Follows the same rules in single precision. "0.25s" gives 0.25, text without a number gives
// nothing, and a value that strtof reports as out of range is refused.
std::optional<float> to_float(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(begin, &end);
    if (end == begin || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

// This serves both help and errors, and in either case the process ends with status 0 after the
// usage text.
[[noreturn]] void fail_with_usage(int argc, char** argv, const whisper_params& params,
                                  const server_params& sparams) {
    whisper_print_usage(argc, argv, params, sparams);
    std::exit(0);
}

// Where an option stores its value: a field of one of the two records. A bool field is a flag
// and takes no value; the other kinds consume the next argument.
using Field = std::variant<bool whisper_params::*, int32_t whisper_params::*, float whisper_params::*,
                           std::string whisper_params::*, bool server_params::*, int32_t server_params::*,
                           std::string server_params::*>;

// One row of the table. The alternative held in field tells whether the option is a flag and how
// its value is converted.
struct Option {
    std::string_view short_name;  // empty when the option has only a long name
    std::string_view long_name;
    Field field;
    bool flag_value = true;  // what a flag stores ("-ng" and "-nfa" store false)
};

using W = whisper_params;
using S = server_params;

// In the order of the usage text.
const std::vector<Option>& options() {
    // A function-local static, built on the first call and shared by every later one. "-fa" and
    // "-nfa" both point at flash_attn, so whichever comes last on the command line wins. Field has
    // no float alternative for server_params, so each server option is a flag, an integer or a
    // string.
    static const std::vector<Option> table = {
        {"-t", "--threads", &W::threads},
        {"-p", "--processors", &W::processors},
        {"-ot", "--offset-t", &W::offset_t},
        {"-on", "--offset-n", &W::offset_n},
        {"-d", "--duration", &W::duration},
        {"-mc", "--max-context", &W::max_context},
        {"-ml", "--max-len", &W::max_len},
        {"-sow", "--split-on-word", &W::split_on_word},
        {"-bo", "--best-of", &W::best_of},
        {"-bs", "--beam-size", &W::beam_size},
        {"-ac", "--audio-ctx", &W::audio_ctx},
        {"-wt", "--word-thold", &W::word_thold},
        {"-et", "--entropy-thold", &W::entropy_thold},
        {"-lpt", "--logprob-thold", &W::logprob_thold},
        {"-debug", "--debug-mode", &W::debug_mode},
        {"-tr", "--translate", &W::translate},
        {"-di", "--diarize", &W::diarize},
        {"-tdrz", "--tinydiarize", &W::tinydiarize},
        {"-nf", "--no-fallback", &W::no_fallback},
        {"-ps", "--print-special", &W::print_special},
        {"-pc", "--print-colors", &W::print_colors},
        {"-pr", "--print-realtime", &W::print_realtime},
        {"-pp", "--print-progress", &W::print_progress},
        {"-nt", "--no-timestamps", &W::no_timestamps},
        {"-l", "--language", &W::language},
        {"-dl", "--detect-language", &W::detect_language},
        {"", "--prompt", &W::prompt},
        {"", "--carry-initial-prompt", &W::carry_initial_prompt},
        {"-m", "--model", &W::model},
        {"-oved", "--ov-e-device", &W::ov_e_device},
        {"-dtw", "--dtw", &W::dtw},
        {"", "--host", &S::host},
        {"", "--port", &S::port},
        {"", "--public", &S::public_path},
        {"", "--request-path", &S::request_path},
        {"", "--inference-path", &S::inference_path},
        {"", "--convert", &S::convert},
        {"", "--tmp-dir", &S::tmp_dir},
        {"", "--max-request-bytes", &S::max_request_bytes},
        {"-sns", "--suppress-nst", &W::suppress_nst},
        {"-nth", "--no-speech-thold", &W::no_speech_thold},
        {"-ng", "--no-gpu", &W::use_gpu, false},
        {"-dev", "--device", &W::gpu_device},
        {"-fa", "--flash-attn", &W::flash_attn},
        {"-nfa", "--no-flash-attn", &W::flash_attn, false},
        {"-nlp", "--no-language-probabilities", &W::no_language_probabilities},
        {"", "--vad", &W::vad},
        {"-vm", "--vad-model", &W::vad_model},
        {"-vt", "--vad-threshold", &W::vad_threshold},
        {"-vspd", "--vad-min-speech-duration-ms", &W::vad_min_speech_duration_ms},
        {"-vsd", "--vad-min-silence-duration-ms", &W::vad_min_silence_duration_ms},
        {"-vmsd", "--vad-max-speech-duration-s", &W::vad_max_speech_duration_s},
        {"-vp", "--vad-speech-pad-ms", &W::vad_speech_pad_ms},
        {"-vo", "--vad-samples-overlap", &W::vad_samples_overlap},
        {"-fp", "--font-path", &W::font_path},
    };
    return table;
}

// Inherits the call operator of each lambda, so std::visit picks the branch whose parameter
// matches the stored member-pointer type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// A flag is any bool field of either record. Every other alternative takes a value.
bool is_flag(const Field& field) {
    return std::holds_alternative<bool whisper_params::*>(field) || std::holds_alternative<bool server_params::*>(field);
}

// A linear search in table order that returns the first matching row, or null.
const Option* find_option(std::string_view arg) {
    for (const Option& option : options()) {
        // The emptiness test stops an empty argument from matching rows that have no short name,
        // such as "--prompt".
        if ((!option.short_name.empty() && arg == option.short_name) || arg == option.long_name) {
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

bool whisper_params_parse(int argc, char** argv, whisper_params& params, server_params& sparams) {
    // The environment is read before the arguments, so an explicit "-dev" or "--device" overrides
    // it. A value that is present but not a number ends the process with usage, as a bad option
    // does.
    if (const char* device = std::getenv("WHISPER_ARG_DEVICE")) {
        const auto value = to_int32(device);
        if (!value) {
            std::fprintf(stderr, "error: WHISPER_ARG_DEVICE is not a device number: '%s'\n", device);
            fail_with_usage(argc, argv, params, sparams);
        }
        params.gpu_device = *value;
    }

    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];

        // Help is checked before the table lookup because the table has no help row.
        if (arg == "-h" || arg == "--help") {
            fail_with_usage(argc, argv, params, sparams);
        }

        // Names must match exactly. A joined form such as "--threads=4" matches no row and is
        // refused as unknown.
        const Option* option = find_option(arg);
        if (option == nullptr) {
            std::fprintf(stderr, "error: unknown argument: %s\n", arg.c_str());
            fail_with_usage(argc, argv, params, sparams);
        }

        // Flags never consume the next argument, so "-tr 5" sets translate and then fails on "5"
        // as an unknown argument.
        if (is_flag(option->field)) {
            // Only the two bool alternatives can reach this visit. The catch-all keeps the
            // overload set complete.
            std::visit(Overloaded{
                           [&](bool whisper_params::*field) { params.*field = option->flag_value; },
                           [&](bool server_params::*field) { sparams.*field = option->flag_value; },
                           [](auto) {},
                       },
                       option->field);
            continue;
        }

        // An option that needs a value but comes last is refused rather than reading past argv.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "error: missing value for argument: %s\n", arg.c_str());
            fail_with_usage(argc, argv, params, sparams);
        }
        // The value is taken as it is, even when it begins with "-", so "-l -tr" sets the language
        // to "-tr".
        const std::string value = argv[++i];

        // The conversion runs inside the matching visitor branch, so a bad number is reported with
        // the option's name. fail_with_usage never returns, so *number is reached only after a
        // successful parse.
        const auto integer = [&]() {
            const auto number = to_int32(value);
            if (!number) {
                std::fprintf(stderr, "error: invalid integer value for argument %s: '%s'\n", arg.c_str(),
                             value.c_str());
                fail_with_usage(argc, argv, params, sparams);
            }
            return *number;
        };
        const auto decimal = [&]() {
            const auto number = to_float(value);
            if (!number) {
                std::fprintf(stderr, "error: invalid number value for argument %s: '%s'\n", arg.c_str(),
                             value.c_str());
                fail_with_usage(argc, argv, params, sparams);
            }
            return *number;
        };
        // Exactly one branch matches each non-flag alternative. Text after a number is ignored, so
        // "--threads 4x" stores 4.
        std::visit(Overloaded{
                       [&](int32_t whisper_params::*field) { params.*field = integer(); },
                       [&](float whisper_params::*field) { params.*field = decimal(); },
                       [&](std::string whisper_params::*field) { params.*field = value; },
                       [&](int32_t server_params::*field) { sparams.*field = integer(); },
                       [&](std::string server_params::*field) { sparams.*field = value; },
                       [](auto) {},
                   },
                   option->field);
    }

    // Every failure path above ends the process, so reaching this line always means success.
    return true;
}

// argc is unused, and when argv or argv[0] is null the program name prints as empty. The bracketed
// values are read from params and sparams as they are now, so a call from the parser already shows
// the options parsed before the failing one.
void whisper_print_usage(int /*argc*/, char** argv, const whisper_params& params, const server_params& sparams) {
    FILE* out = stderr;
    const char* program = (argv != nullptr && argv[0] != nullptr) ? argv[0] : "";

    std::fprintf(out, "\n");
    std::fprintf(out, "usage: %s [options] \n", program);
    std::fprintf(out, "\n");
    std::fprintf(out, "options:\n");
    // The bracket column is left-aligned and padded to seven characters ("%-7d", "%-7s",
    // "%-7.2f"). A longer value pushes its description to the right.
    std::fprintf(out, "  -h,        --help                      [default] show this help message and exit\n");
    std::fprintf(out, "  -t N,      --threads N                 [%-7d] number of threads to use during computation\n", params.threads);
    std::fprintf(out, "  -p N,      --processors N              [%-7d] number of processors to use during computation\n", params.processors);
    std::fprintf(out, "  -ot N,     --offset-t N                [%-7d] time offset in milliseconds\n", params.offset_t);
    std::fprintf(out, "  -on N,     --offset-n N                [%-7d] segment index offset\n", params.offset_n);
    std::fprintf(out, "  -d  N,     --duration N                [%-7d] duration of audio to process in milliseconds\n", params.duration);
    std::fprintf(out, "  -mc N,     --max-context N             [%-7d] maximum number of text context tokens to store\n", params.max_context);
    std::fprintf(out, "  -ml N,     --max-len N                 [%-7d] maximum segment length in characters\n", params.max_len);
    std::fprintf(out, "  -sow,      --split-on-word             [%-7s] split on word rather than on token\n", bool_text(params.split_on_word));
    std::fprintf(out, "  -bo N,     --best-of N                 [%-7d] number of best candidates to keep\n", params.best_of);
    std::fprintf(out, "  -bs N,     --beam-size N               [%-7d] beam size for beam search\n", params.beam_size);
    std::fprintf(out, "  -ac N,     --audio-ctx N               [%-7d] audio context size (0 - all)\n", params.audio_ctx);
    std::fprintf(out, "  -wt N,     --word-thold N              [%-7.2f] word timestamp probability threshold\n", params.word_thold);
    std::fprintf(out, "  -et N,     --entropy-thold N           [%-7.2f] entropy threshold for decoder fail\n", params.entropy_thold);
    std::fprintf(out, "  -lpt N,    --logprob-thold N           [%-7.2f] log probability threshold for decoder fail\n", params.logprob_thold);
    std::fprintf(out, "  -debug,    --debug-mode                [%-7s] enable debug mode (eg. dump log_mel)\n", bool_text(params.debug_mode));
    std::fprintf(out, "  -tr,       --translate                 [%-7s] translate from source language to english\n", bool_text(params.translate));
    std::fprintf(out, "  -di,       --diarize                   [%-7s] stereo audio diarization\n", bool_text(params.diarize));
    std::fprintf(out, "  -tdrz,     --tinydiarize               [%-7s] enable tinydiarize (requires a tdrz model)\n", bool_text(params.tinydiarize));
    std::fprintf(out, "  -nf,       --no-fallback               [%-7s] do not use temperature fallback while decoding\n", bool_text(params.no_fallback));
    std::fprintf(out, "  -ps,       --print-special             [%-7s] print special tokens\n", bool_text(params.print_special));
    std::fprintf(out, "  -pc,       --print-colors              [%-7s] print colors\n", bool_text(params.print_colors));
    std::fprintf(out, "  -pr,       --print-realtime            [%-7s] print output in realtime\n", bool_text(params.print_realtime));
    std::fprintf(out, "  -pp,       --print-progress            [%-7s] print progress\n", bool_text(params.print_progress));
    std::fprintf(out, "  -nt,       --no-timestamps             [%-7s] do not print timestamps\n", bool_text(params.no_timestamps));
    std::fprintf(out, "  -l LANG,   --language LANG             [%-7s] spoken language ('auto' for auto-detect)\n", params.language.c_str());
    std::fprintf(out, "  -dl,       --detect-language           [%-7s] exit after automatically detecting language\n", bool_text(params.detect_language));
    std::fprintf(out, "             --prompt PROMPT             [%-7s] initial prompt\n", params.prompt.c_str());
    std::fprintf(out, "             --carry-initial-prompt      [%-7s] always prepend initial prompt\n", bool_text(params.carry_initial_prompt));
    std::fprintf(out, "  -m FNAME,  --model FNAME               [%-7s] model path\n", params.model.c_str());
    std::fprintf(out, "  -oved D,   --ov-e-device DNAME         [%-7s] the OpenVINO device used for encode inference\n", params.ov_e_device.c_str());
    std::fprintf(out, "  -dtw MODEL --dtw MODEL                 [%-7s] compute token-level timestamps\n", params.dtw.c_str());
    std::fprintf(out, "  --host HOST,                           [%-7s] Hostname/ip-adress for the server, or a unix socket path ending in .sock\n", sparams.host.c_str());
    std::fprintf(out, "  --port PORT,                           [%-7d] Port number for the server\n", sparams.port);
    std::fprintf(out, "  --public PATH,                         [%-7s] Path to the public folder\n", sparams.public_path.c_str());
    std::fprintf(out, "  --request-path PATH,                   [%-7s] Request path for all requests\n", sparams.request_path.c_str());
    std::fprintf(out, "  --inference-path PATH,                 [%-7s] Inference path for all requests\n", sparams.inference_path.c_str());
    std::fprintf(out, "  --convert,                             [%-7s] Convert audio to WAV, requires ffmpeg on the server\n", bool_text(sparams.convert));
    std::fprintf(out, "  --tmp-dir,                             [%-7s] Temporary directory for ffmpeg transcoded files\n", sparams.tmp_dir.c_str());
    // max_request_bytes is one of the int32_t fields, read through to_int32, so the limit cannot
    // be set above INT32_MAX bytes.
    std::fprintf(out, "  --max-request-bytes N,                 [%-7d] Largest request body read; larger ones are refused (413)\n", sparams.max_request_bytes);
    std::fprintf(out, "  -sns,      --suppress-nst              [%-7s] suppress non-speech tokens\n", bool_text(params.suppress_nst));
    std::fprintf(out, "  -nth N,    --no-speech-thold N         [%-7.2f] no speech threshold\n", params.no_speech_thold);
    // The negative options print the inverse of their field, so a use_gpu of true shows "-ng" as
    // false.
    std::fprintf(out, "  -ng,       --no-gpu                    [%-7s] do not use gpu\n", bool_text(!params.use_gpu));
    std::fprintf(out, "  -dev N,    --device N                  [%-7d] GPU device ID (default: 0)\n", params.gpu_device);
    std::fprintf(out, "  -fa,       --flash-attn                [%-7s] enable flash attention\n", bool_text(params.flash_attn));
    // This is inverted too, so "-fa" and "-nfa" always show opposite values.
    std::fprintf(out, "  -nfa,      --no-flash-attn             [%-7s] disable flash attention\n", bool_text(!params.flash_attn));
    std::fprintf(out, "  -nlp,      --no-language-probabilities [%-7s] exclude language probabilities from verbose_json output\n", bool_text(params.no_language_probabilities));
    std::fprintf(out, "\n");
    std::fprintf(out, "Voice Activity Detection (VAD) options:\n");
    std::fprintf(out, "             --vad                           [%-7s] enable Voice Activity Detection (VAD)\n", bool_text(params.vad));
    std::fprintf(out, "  -vm FNAME, --vad-model FNAME               [%-7s] VAD model path\n", params.vad_model.c_str());
    std::fprintf(out, "  -vt N,     --vad-threshold N               [%-7.2f] VAD threshold for speech recognition\n", params.vad_threshold);
    std::fprintf(out, "  -vspd N,   --vad-min-speech-duration-ms  N [%-7d] VAD min speech duration (0.0-1.0)\n", params.vad_min_speech_duration_ms);
    std::fprintf(out, "  -vsd N,    --vad-min-silence-duration-ms N [%-7d] VAD min silence duration (to split segments)\n", params.vad_min_silence_duration_ms);
    // 64 bytes hold any float printed with %f: the largest finite value takes 39 digits plus a
    // point and six decimals.
    char max_speech[64];
    // FLT_MAX is printed by name, because %f would give a 39-digit number far wider than the
    // seven-character column.
    if (params.vad_max_speech_duration_s == FLT_MAX) {
        std::snprintf(max_speech, sizeof max_speech, "%s", "FLT_MAX");
    } else {
        std::snprintf(max_speech, sizeof max_speech, "%f", params.vad_max_speech_duration_s);
    }
    std::fprintf(out, "  -vmsd N,   --vad-max-speech-duration-s   N [%-7s] VAD max speech duration (auto-split longer)\n", max_speech);
    std::fprintf(out, "  -vp N,     --vad-speech-pad-ms           N [%-7d] VAD speech padding (extend segments)\n", params.vad_speech_pad_ms);
    std::fprintf(out, "  -vo N,     --vad-samples-overlap         N [%-7.2f] VAD samples overlap (seconds between segments)\n", params.vad_samples_overlap);
    std::fprintf(out, "\n");
}
