// The engine's console output while a transcription runs: the segment printer (with the colour
// scale by token probability) and the progress printer. Both are speech library callbacks and run
// on the transcribing thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "whisper.h"
#include "speech/whisper_params.h"

// What the callbacks of one request see: its parameters, its two-channel samples (empty unless
// diarising) and the last progress it reported.
struct console_print_data {
    const whisper_params& params;
    const std::vector<std::vector<float>>& stereo_samples;
    int32_t last_progress = 0;
};

// The escape for the xterm-256 colour nearest to (r, g, b), each 0 to 255.
std::string set_xterm256_foreground(int r, int g, int b);

// The colour scale from red (lowest token probability) to green (highest), built at start-up.
extern const std::vector<std::string> k_colors;
// Reverse, underline and dim; kept beside the colours, unused by any output.
extern const std::vector<std::string> k_styles;

inline constexpr const char* k_color_reset = "\033[0m";

// New-segment callback: prints each new segment to standard output. `data` is console_print_data.
void whisper_print_segment_callback(whisper_context* ctx, whisper_state* state, int n_new, void* data);

// Progress callback: prints a progress line to standard error every `progress_step` percent.
void whisper_print_progress_callback(whisper_context* ctx, whisper_state* state, int progress, void* data);
