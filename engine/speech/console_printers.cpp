/*
 * Prints a running transcription to the console: each new segment's text, optionally timed,
 * coloured by token probability and tagged with a speaker, plus throttled progress lines. The
 * seven-step colour table is built once at start-up by set_xterm256_foreground and is only read
 * afterwards. Both callbacks get a console_print_data through the library's opaque data pointer,
 * and only the progress callback writes back into it.
 */
#include "speech/console_printers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "routes/response_formats.h"

// Returns whichever is nearer by squared RGB distance: the closest entry of the 6x6x6 colour cube
// or the closest step of the 24-step grey ramp.
std::string set_xterm256_foreground(int r, int g, int b) {
    static constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
    // Maps a channel to a cube level: 0-47 gives 0, 48-114 gives 1, and higher values give (v -
    // 35) / 40, so 220 gives 4 (level 215) and 255 gives 5.
    const auto cube_index = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    const int ir = cube_index(r);
    const int ig = cube_index(g);
    const int ib = cube_index(b);

    const int average = static_cast<int>(r * 0.299 + g * 0.587 + b * 0.114 + 0.5);
    const int grey_index = average > 238 ? 23 : (average - 3) / 10;
    const int grey = 8 + 10 * grey_index;

    const auto distance = [](int r1, int g1, int b1, int r2, int g2, int b2) {
        return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
    };
    const int cube_distance = distance(r, g, b, levels[ir], levels[ig], levels[ib]);
    const int grey_distance = distance(r, g, b, grey, grey, grey);
    // A tie goes to the cube. For (220, 5, 12), the cube colour (215, 0, 0) is 194 away and grey
    // 68 (average 70, step 6) is 30209 away, so the result is colour 160.
    const int colour = cube_distance <= grey_distance ? 16 + 36 * ir + 6 * ig + ib : 232 + grey_index;
    return "\033[38;5;" + std::to_string(colour) + "m";
}

const std::vector<std::string> k_colors = {
    set_xterm256_foreground(220, 5, 12),   set_xterm256_foreground(232, 96, 28),
    set_xterm256_foreground(241, 147, 45), set_xterm256_foreground(246, 193, 65),
    set_xterm256_foreground(247, 240, 86), set_xterm256_foreground(144, 201, 135),
    set_xterm256_foreground(78, 178, 101),
};

const std::vector<std::string> k_styles = {"\033[7m", "\033[4m", "\033[2m"};

void whisper_print_segment_callback(whisper_context* ctx, whisper_state*, int n_new, void* data) {
    const auto& print_data = *static_cast<const console_print_data*>(data);
    const whisper_params& params = print_data.params;
    const bool stereo = print_data.stereo_samples.size() == 2;

    const int n_segments = whisper_full_n_segments(ctx);
    // This is the index of the first segment not yet printed. It is zero only on the first call of
    // a run, so output starts on a fresh line.
    const int s0 = n_segments - n_new;
    if (s0 == 0) {
        std::printf("\n");
    }

    std::string speaker;
    for (int i = s0; i < n_segments; ++i) {
        if (!params.no_timestamps || params.diarize) {
            const int64_t t0 = whisper_full_get_segment_t0(ctx, i);
            const int64_t t1 = whisper_full_get_segment_t1(ctx, i);
            if (!params.no_timestamps) {
                std::printf("[%s --> %s]  ", to_timestamp(t0).c_str(), to_timestamp(t1).c_str());
            }
            // A speaker is estimated only from exactly two channels. With mono samples the label
            // stays empty.
            if (params.diarize && stereo) {
                speaker = estimate_diarization_speaker(print_data.stereo_samples, t0, t1, false);
            }
        }

        if (params.print_colors) {
            const whisper_token eot = whisper_token_eot(ctx);
            const int n_tokens = whisper_full_n_tokens(ctx, i);
            for (int j = 0; j < n_tokens; ++j) {
                if (!params.print_special && whisper_full_get_token_id(ctx, i, j) >= eot) {
                    continue;
                }
                const char* text = whisper_full_get_token_text(ctx, i, j);
                const float p = whisper_full_get_token_p(ctx, i, j);
                // Cubing stretches the scale toward high probabilities. p = 0.9 gives 0.729 * 7 =
                // 5.1, which is colour 5, and p = 1.0 gives 7, which is clamped to the last entry,
                // 6.
                const int col = std::clamp(static_cast<int>(std::pow(p, 3) * static_cast<float>(k_colors.size())), 0,
                                           static_cast<int>(k_colors.size()) - 1);
                std::printf("%s%s%s%s", speaker.c_str(), k_colors[col].c_str(), text, k_color_reset);
            }
        } else {
            std::printf("%s%s", speaker.c_str(), whisper_full_get_segment_text(ctx, i));
        }

        if (params.tinydiarize && whisper_full_get_segment_speaker_turn_next(ctx, i)) {
            std::printf("%s", params.tdrz_speaker_turn.c_str());
        }

        // With neither timestamps nor diarisation, no newline follows, so segments run on as one
        // continuous text.
        if (!params.no_timestamps || params.diarize) {
            std::printf("\n");
        }
        std::fflush(stdout);
    }
}

void whisper_print_progress_callback(whisper_context*, whisper_state*, int progress, void* data) {
    auto& print_data = *static_cast<console_print_data*>(data);
    const int step = print_data.params.progress_step;
    // The threshold advances by one step per printed line, not to the reported value. With step 5,
    // reports of 12 and then 13 both print, because 13 still reaches 10.
    if (progress >= print_data.last_progress + step) {
        print_data.last_progress += step;
        std::fprintf(stderr, "%s: progress = %3d%%\n", "whisper_print_progress_callback", progress);
    }
}
