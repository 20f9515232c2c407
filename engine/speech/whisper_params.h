// The engine's two parameter records, the command-line parser that fills them and the usage text.
// Both records are plain values: main keeps one of each for the whole run, and every inference
// request works on its own copy of whisper_params.
#pragma once

#include <cfloat>
#include <cstdint>
#include <string>
#include <thread>

#include "routes/response_format_names.h"

namespace whisper_params_detail {
// The hardware thread count, capped at 4 (0 when the platform reports none).
inline int32_t default_thread_count() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return static_cast<int32_t>(hardware < 4 ? hardware : 4);
}
}  // namespace whisper_params_detail

struct whisper_params {
    int32_t threads = whisper_params_detail::default_thread_count();
    int32_t processors = 1;
    int32_t offset_t = 0;  // milliseconds
    int32_t offset_n = 0;
    int32_t duration = 0;  // milliseconds, 0 = to the end
    int32_t progress_step = 5;  // percent
    int32_t max_context = -1;  // -1 = the speech library's own value
    int32_t max_len = 0;  // characters, 0 = none given
    int32_t best_of = 2;
    int32_t beam_size = -1;  // -1 = no beam search
    int32_t audio_ctx = 0;  // 0 = all

    float word_thold = 0.01f;
    float entropy_thold = 2.40f;
    float logprob_thold = -1.00f;
    float temperature = 0.0f;
    float temperature_inc = 0.2f;
    float no_speech_thold = 0.6f;

    bool debug_mode = false;
    bool translate = false;
    bool detect_language = false;
    bool diarize = false;
    bool tinydiarize = false;
    bool split_on_word = false;
    bool no_fallback = false;
    bool print_special = false;
    bool print_colors = false;
    bool print_realtime = false;
    bool print_progress = false;
    bool no_timestamps = false;
    bool token_timestamps = true;
    bool use_gpu = true;
    bool flash_attn = true;
    int32_t gpu_device = 0;
    bool suppress_nst = false;
    bool no_context = true;
    bool no_language_probabilities = false;
    bool carry_initial_prompt = false;

    std::string language = "en";
    std::string prompt;
    std::string font_path = "/System/Library/Fonts/Supplemental/Courier New Bold.ttf";
    std::string model = "models/ggml-base.en.bin";
    std::string response_format = json_format;

    std::string tdrz_speaker_turn = " [SPEAKER_TURN]";
    std::string ov_e_device = "CPU";
    std::string dtw;

    bool vad = false;
    std::string vad_model;
    float vad_threshold = 0.5f;
    int32_t vad_min_speech_duration_ms = 250;
    int32_t vad_min_silence_duration_ms = 100;
    float vad_max_speech_duration_s = FLT_MAX;
    int32_t vad_speech_pad_ms = 30;
    float vad_samples_overlap = 0.1f;
};

// The longest request body the engine reads. The longest audio it transcribes is 8 hours
// (k_max_audio_hours); the application sends a meeting whole as 16 kHz mono 16-bit WAV, so 8 hours
// are 921,600,044 bytes, and the form's framing and fields add well under a kilobyte. Rounded up
// to 1,000,000,000 bytes: every recording the engine can transcribe fits, and a longer body is
// refused before it is read instead of filling the engine's memory.
inline constexpr int32_t k_default_max_request_bytes = 1'000'000'000;

struct server_params {
    std::string host = "127.0.0.1";
    std::string public_path = "public";
    std::string request_path;
    std::string inference_path = "/inference";
    std::string tmp_dir = ".";

    int32_t port = 8080;
    int32_t read_timeout = 600;  // seconds
    int32_t write_timeout = 600;  // seconds
    int32_t max_request_bytes = k_default_max_request_bytes;

    bool convert = false;
};

// Fills both records from the command line (and WHISPER_ARG_DEVICE before it). Returns true once
// every argument is consumed. Does not return for -h/--help or an unknown argument: it prints the
// usage text to standard error and ends the process with exit code 0. A number that cannot be
// converted, or a value option without its value, is reported the same way (message, usage, 0).
bool whisper_params_parse(int argc, char** argv, whisper_params& params, server_params& sparams);

// Writes the usage text, showing the current values, to standard error. Uses only argv[0].
void whisper_print_usage(int argc, char** argv, const whisper_params& params, const server_params& sparams);
