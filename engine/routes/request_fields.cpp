/*
 * Copies each multipart part the inference request sends over the matching field of a caller-owned
 * whisper_params, and leaves fields with no part at their defaults. It then builds the speech
 * library's full parameters from that struct and names temporary upload files. get_req_parameters
 * must run before make_full_params, because the token-timestamp choice and every override have to
 * be in place first. All parsing goes through `part`, so absence is always tested the same way.
 */
#include "routes/request_fields.h"

#include <ctime>
#include <random>
#include <stdexcept>

#include "routes/response_format_names.h"

namespace {

// Request-field conversions. They throw std::invalid_argument / std::out_of_range whose text is
// "stoi" or "stof"; the server's exception handler turns that into the 500 answer.
int32_t to_integer(const std::string& text) {
    // std::stoi skips leading blanks and stops at the first non-digit, so "12abc" gives 12. "abc"
    // or an empty part throws invalid_argument, and a value past the int range throws
    // out_of_range.
    return std::stoi(text);
}

float to_decimal(const std::string& text) {
    // std::stof also accepts "nan" and "inf"; "1e50" throws out_of_range because a float cannot
    // hold it.
    return std::stof(text);
}

// A decimal truncated toward zero. A value that no 32-bit integer can hold (or NaN) is refused
// like any other out-of-range number instead of being cast undefinedly.
int32_t to_truncated_integer(const std::string& text) {
    const float value = std::stof(text);
    // The test is written negated so that NaN, which fails both comparisons, lands in the throw.
    // For example "3e9" is refused and "-7.9" truncates to -7. The upper bound is exclusive
    // because 2147483647 has no exact float.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
        throw std::out_of_range("stof");
    }
    return static_cast<int32_t>(value);
}

// Returns a pointer into the request, so nothing is copied, and it stays valid while `req` lives.
// A null result means the part is absent.
const std::string* part(const httplib::Request& req, const char* name) {
    const auto it = req.files.find(name);
    return it == req.files.end() ? nullptr : &it->second.content;
}

// Each reader leaves the field untouched when its part is missing. A part that is present but
// empty still goes through conversion, so an empty number throws.
void read_integer(const httplib::Request& req, const char* name, int32_t& field) {
    if (const std::string* value = part(req, name)) {
        field = to_integer(*value);
    }
}

void read_truncated(const httplib::Request& req, const char* name, int32_t& field) {
    if (const std::string* value = part(req, name)) {
        field = to_truncated_integer(*value);
    }
}

void read_decimal(const httplib::Request& req, const char* name, float& field) {
    if (const std::string* value = part(req, name)) {
        field = to_decimal(*value);
    }
}

// An unrecognised or empty value sets false rather than keeping the default.
void read_boolean(const httplib::Request& req, const char* name, bool& field) {
    if (const std::string* value = part(req, name)) {
        field = parse_str_to_bool(*value);
    }
}

void read_text(const httplib::Request& req, const char* name, std::string& field) {
    if (const std::string* value = part(req, name)) {
        field = *value;
    }
}

}  // namespace

bool parse_str_to_bool(const std::string& text) {
    // The match is case-sensitive and exact, so "TRUE", "on" and " yes" all give false.
    return text == "true" || text == "1" || text == "y" || text == "yes";
}

void get_req_parameters(const httplib::Request& req, whisper_params& params) {
    read_integer(req, "offset_t", params.offset_t);
    read_integer(req, "offset_n", params.offset_n);
    read_integer(req, "duration", params.duration);
    read_integer(req, "max_context", params.max_context);
    read_integer(req, "max_len", params.max_len);
    read_integer(req, "best_of", params.best_of);
    read_integer(req, "beam_size", params.beam_size);
    // Truncation reads exponents, unlike stoi: "1e3" gives 1000 here, where read_integer would
    // give 1.
    read_truncated(req, "audio_ctx", params.audio_ctx);
    read_decimal(req, "word_thold", params.word_thold);
    read_decimal(req, "entropy_thold", params.entropy_thold);
    read_decimal(req, "logprob_thold", params.logprob_thold);
    read_decimal(req, "no_speech_thold", params.no_speech_thold);
    read_boolean(req, "debug_mode", params.debug_mode);
    read_boolean(req, "translate", params.translate);
    read_boolean(req, "diarize", params.diarize);
    read_boolean(req, "tinydiarize", params.tinydiarize);
    read_boolean(req, "split_on_word", params.split_on_word);
    read_boolean(req, "no_timestamps", params.no_timestamps);
    read_boolean(req, "token_timestamps", params.token_timestamps);
    read_text(req, "language", params.language);
    read_boolean(req, "detect_language", params.detect_language);
    read_text(req, "prompt", params.prompt);
    read_boolean(req, "carry_initial_prompt", params.carry_initial_prompt);
    read_text(req, "response_format", params.response_format);
    read_decimal(req, "temperature", params.temperature);
    read_decimal(req, "temperature_inc", params.temperature_inc);
    read_boolean(req, "suppress_non_speech", params.suppress_nst);
    // suppress_nst is read after suppress_non_speech and writes the same field, so when a request
    // sends both, suppress_nst wins.
    read_boolean(req, "suppress_nst", params.suppress_nst);
    read_boolean(req, "vad", params.vad);
    read_decimal(req, "vad_threshold", params.vad_threshold);
    read_truncated(req, "vad_min_speech_duration_ms", params.vad_min_speech_duration_ms);
    read_truncated(req, "vad_min_silence_duration_ms", params.vad_min_silence_duration_ms);
    read_decimal(req, "vad_max_speech_duration_s", params.vad_max_speech_duration_s);
    read_integer(req, "vad_speech_pad_ms", params.vad_speech_pad_ms);
    read_decimal(req, "vad_samples_overlap", params.vad_samples_overlap);
    read_boolean(req, "no_language_probabilities", params.no_language_probabilities);

    // Word times are what verbose answers and segment splitting need; an explicit part wins.
    if (part(req, "token_timestamps") == nullptr) {
        params.token_timestamps = !params.no_timestamps &&
                                  (params.response_format == vjson_format || params.max_len > 0 ||
                                   params.split_on_word);
    }
}

whisper_full_params make_full_params(const whisper_params& params) {
    whisper_full_params wparams = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);

    // Starts from the greedy defaults and switches strategy only on beam_size: 5 selects beam
    // search, while 1 or less stays greedy.
    wparams.strategy = params.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
    wparams.print_realtime = false;
    // print_progress, print_special, threads and no_context are never read from parts, so they
    // always carry the engine's defaults.
    wparams.print_progress = params.print_progress;
    wparams.print_timestamps = !params.no_timestamps;
    wparams.print_special = params.print_special;
    wparams.translate = params.translate;
    wparams.language = params.language.c_str();
    wparams.detect_language = params.detect_language;
    wparams.n_threads = params.threads;
    // A negative max_context keeps the library's default, while 0 is passed through.
    if (params.max_context >= 0) {
        wparams.n_max_text_ctx = params.max_context;
    }
    wparams.offset_ms = params.offset_t;
    wparams.duration_ms = params.duration;
    wparams.thold_pt = params.word_thold;
    // max_len 0 is sent as 60. Every other value, negatives included, passes unchanged.
    wparams.max_len = params.max_len == 0 ? 60 : params.max_len;
    wparams.split_on_word = params.split_on_word;
    wparams.audio_ctx = params.audio_ctx;
    wparams.debug_mode = params.debug_mode;
    wparams.tdrz_enable = params.tinydiarize;
    wparams.initial_prompt = params.prompt.c_str();
    wparams.carry_initial_prompt = params.carry_initial_prompt;
    wparams.greedy.best_of = params.best_of;
    wparams.beam_search.beam_size = params.beam_size;
    wparams.token_timestamps = params.token_timestamps;
    wparams.temperature = params.temperature;
    wparams.temperature_inc = params.temperature_inc;
    wparams.entropy_thold = params.entropy_thold;
    wparams.logprob_thold = params.logprob_thold;
    wparams.no_speech_thold = params.no_speech_thold;
    wparams.no_context = params.no_context;
    wparams.no_timestamps = params.no_timestamps;
    wparams.suppress_nst = params.suppress_nst;

    wparams.vad = params.vad;
    // vad_model is not a request field, so the model path is always the engine's own.
    wparams.vad_model_path = params.vad_model.c_str();
    wparams.vad_params.threshold = params.vad_threshold;
    wparams.vad_params.min_speech_duration_ms = params.vad_min_speech_duration_ms;
    wparams.vad_params.min_silence_duration_ms = params.vad_min_silence_duration_ms;
    wparams.vad_params.max_speech_duration_s = params.vad_max_speech_duration_s;
    wparams.vad_params.speech_pad_ms = params.vad_speech_pad_ms;
    wparams.vad_params.samples_overlap = params.vad_samples_overlap;
    return wparams;
}

std::string generate_temp_filename(const std::string& folder, const std::string& prefix,
                                   const std::string& extension) {
    // One generator for the whole process; callers hold the inference lock.
    static std::mt19937 generator{std::random_device{}()};
    // Both ends are inclusive, giving 1,000,000,001 possible values. Two names collide only within
    // the same second and on the same draw.
    std::uniform_int_distribution<long long> distribution(0, 1'000'000'000);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r is the reentrant POSIX form and fills `local` with the server's local time.
    localtime_r(&now, &local);
    char stamp[32];
    // "YYYYmmdd-HHMMSS" is 15 characters plus the terminator, well inside the 32-byte buffer.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

    // The extension is appended as given, so it must carry its dot. For example, folder "f",
    // prefix "up" and extension ".wav" give "f/up-<stamp>-<n>.wav".
    return folder + "/" + prefix + "-" + stamp + "-" + std::to_string(distribution(generator)) + extension;
}

