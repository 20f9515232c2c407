// The answer bodies of a successful transcription ("json", "text", "srt", "vtt", "verbose_json")
// and the text helpers they share. They only read the results the speech library keeps in the
// context, so they must run before the inference lock is released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "whisper.h"
#include "speech/whisper_params.h"

// The plain transcript: one line per segment, prefixed by the speaker label when stereo.
std::string output_str(whisper_context* ctx, const whisper_params& params,
                       const std::vector<std::vector<float>>& stereo_samples);

// "0", "1" or "?" (id_only), else "(speaker 0)" and so on: which channel is louder over [t0, t1).
std::string estimate_diarization_speaker(const std::vector<std::vector<float>>& stereo_samples, int64_t t0,
                                         int64_t t1, bool id_only);

// Centiseconds as HH:MM:SS,mmm (comma) or HH:MM:SS.mmm.
std::string to_timestamp(int64_t t, bool comma = false);

// Centiseconds to a sample index, kept within [0, n_samples - 1].
int64_t timestamp_to_sample(int64_t t, int64_t n_samples, int sample_rate);

// Bytes still missing to complete the last UTF-8 character of `text` (0 when complete).
int utf8_trailing_bytes_needed(const std::string& text);

// One token of a segment as the library reports it.
struct segment_token {
    whisper_token id;
    std::string text;
    whisper_token_data data;
};

// Appends the segment's text tokens to "tokens" and its words to "words" of a verbose JSON segment
// (both keys appear with their first entry), joining tokens that end inside a UTF-8 character with
// the following ones. Special tokens (id >= eot) are skipped. Returns the summed log probability
// of the text tokens.
float add_tokens_and_words(const std::vector<segment_token>& tokens, whisper_token eot, const whisper_params& params,
                           nlohmann::ordered_json& segment);

// Sets status 200, body and content type of the answer chosen by params.response_format.
// `mono_sample_count` gives "duration". May throw when the library names no language.
void write_transcription_response(whisper_context* ctx, const whisper_params& params,
                                  size_t mono_sample_count,
                                  const std::vector<std::vector<float>>& stereo_samples,
                                  httplib::Response& res);
