/*
 * Turns a finished transcription held in the library context into the answer body in one of five
 * formats. write_transcription_response picks the builder by response_format, and each builder
 * reads segments, times and tokens back from `ctx`. When exactly two channels are passed, each
 * segment is labelled with the speaker whose channel carried more energy over its time span. The
 * verbose JSON answer also lists tokens and words per segment, merging tokens so that every word
 * is whole UTF-8. `ctx` must already hold this request's transcription results.
 */
#include "routes/response_formats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "routes/response_format_names.h"

using ordered_json = nlohmann::ordered_json;

namespace {

// Any channel count other than two, including none, means no speaker labels.
bool is_stereo(const std::vector<std::vector<float>>& stereo_samples) {
    return stereo_samples.size() == 2;
}

// The library answers null for an id it has no name for; that must not reach std::string.
std::string language_name(const char* (*lookup)(int), int id) {
    // The lookup is passed in so that both the full names and the short codes go through the same
    // null check.
    const char* name = lookup(id);
    if (name == nullptr) {
        throw std::runtime_error("no name for language id " + std::to_string(id));
    }
    return name;
}

// Compact, UTF-8 kept as is, invalid sequences replaced by U+FFFD instead of failing.
std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string srt_body(whisper_context* ctx, const whisper_params& params,
                     const std::vector<std::vector<float>>& stereo_samples) {
    std::string body;
    const int n_segments = whisper_full_n_segments(ctx);
    for (int i = 0; i < n_segments; ++i) {
        const int64_t t0 = whisper_full_get_segment_t0(ctx, i);
        const int64_t t1 = whisper_full_get_segment_t1(ctx, i);
        // In 64 bits: a large offset_n must count on, not wrap around.
        body += std::to_string(int64_t{i} + 1 + params.offset_n) + "\n";
        // Times are in 10 ms units. SRT takes a comma before the milliseconds, while VTT takes a
        // dot.
        body += to_timestamp(t0, true) + " --> " + to_timestamp(t1, true) + "\n";
        if (is_stereo(stereo_samples)) {
            body += estimate_diarization_speaker(stereo_samples, t0, t1, false);
        }
        body += whisper_full_get_segment_text(ctx, i);
        body += "\n\n";
    }
    return body;
}

std::string vtt_body(whisper_context* ctx, const std::vector<std::vector<float>>& stereo_samples) {
    // The WEBVTT line and the blank line after it are the header the VTT format begins with.
    std::string body = "WEBVTT\n\n";
    const int n_segments = whisper_full_n_segments(ctx);
    for (int i = 0; i < n_segments; ++i) {
        const int64_t t0 = whisper_full_get_segment_t0(ctx, i);
        const int64_t t1 = whisper_full_get_segment_t1(ctx, i);
        body += to_timestamp(t0, false) + " --> " + to_timestamp(t1, false) + "\n";
        if (is_stereo(stereo_samples)) {
            // Only the id goes into the voice tag, so an undecided span reads "<v Speaker?>".
            body += "<v Speaker" + estimate_diarization_speaker(stereo_samples, t0, t1, true) + ">";
        }
        body += whisper_full_get_segment_text(ctx, i);
        body += "\n\n";
    }
    return body;
}

ordered_json json_answer(whisper_context* ctx, const whisper_params& params,
                         const std::vector<std::vector<float>>& stereo_samples) {
    // The text is the same body the text format sends, speaker labels included.
    ordered_json answer = {{"text", output_str(ctx, params, stereo_samples)}};
    if (params.detect_language) {
        answer["language"] = language_name(whisper_lang_str_full, whisper_full_lang_id(ctx));
    }
    return answer;
}

ordered_json segment_object(whisper_context* ctx, const whisper_params& params,
                            const std::vector<std::vector<float>>& stereo_samples, int i) {
    ordered_json segment;
    segment["id"] = i;
    segment["text"] = whisper_full_get_segment_text(ctx, i);
    const int64_t t0 = whisper_full_get_segment_t0(ctx, i);
    const int64_t t1 = whisper_full_get_segment_t1(ctx, i);
    if (!params.no_timestamps) {
        // Times come in 10 ms units, so 150 becomes 1.5 seconds.
        segment["start"] = t0 * 0.01;
        segment["end"] = t1 * 0.01;
    }
    if (is_stereo(stereo_samples)) {
        segment["speaker"] = estimate_diarization_speaker(stereo_samples, t0, t1, true);
    }

    const int n_tokens = whisper_full_n_tokens(ctx, i);
    std::vector<segment_token> tokens;
    tokens.reserve(static_cast<size_t>(n_tokens));
    for (int j = 0; j < n_tokens; ++j) {
        tokens.push_back({whisper_full_get_token_id(ctx, i, j), whisper_full_get_token_text(ctx, i, j),
                          whisper_full_get_token_data(ctx, i, j)});
    }
    // Passing the end-of-text id makes every token at or above it count as special, and special
    // tokens are left out of both lists.
    const float total_logprob = add_tokens_and_words(tokens, whisper_token_eot(ctx), params, segment);

    // This is the request's temperature field as sent.
    segment["temperature"] = params.temperature;
    // The divisor counts every token, special ones included, while the sum covers text tokens
    // only.
    segment["avg_logprob"] = total_logprob / static_cast<float>(n_tokens);
    segment["no_speech_prob"] = whisper_full_get_segment_no_speech_prob(ctx, i);
    return segment;
}

ordered_json verbose_json_answer(whisper_context* ctx, const whisper_params& params, size_t mono_sample_count,
                                 const std::vector<std::vector<float>>& stereo_samples) {
    ordered_json answer;
    answer["task"] = params.translate ? "translate" : "transcribe";
    answer["language"] = language_name(whisper_lang_str_full, whisper_full_lang_id(ctx));
    // At the library's 16 kHz sample rate, 48,000 mono samples give 3.0 seconds.
    answer["duration"] = static_cast<float>(mono_sample_count) / static_cast<float>(WHISPER_SAMPLE_RATE);
    answer["text"] = output_str(ctx, params, stereo_samples);
    answer["segments"] = ordered_json::array();

    if (!params.no_language_probabilities) {
        std::vector<float> probabilities(whisper_lang_max_id() + 1, 0.0f);
        // Detection runs again from offset 0 on the context's data, whatever detect_language says,
        // and fills one probability per language id.
        const int detected = whisper_lang_auto_detect(ctx, 0, params.threads, probabilities.data());
        answer["detected_language"] = language_name(whisper_lang_str_full, detected);
        // A failed detection gives a negative id; the name lookup above has already thrown then.
        answer["detected_language_probability"] = probabilities[static_cast<size_t>(detected)];
        ordered_json by_language = ordered_json::object();
        for (size_t id = 0; id < probabilities.size(); ++id) {
            // Only languages above 0.1% are listed, keyed by their short code.
            if (probabilities[id] > 0.001f) {
                by_language[language_name(whisper_lang_str, static_cast<int>(id))] = probabilities[id];
            }
        }
        answer["language_probabilities"] = std::move(by_language);
    }

    const int n_segments = whisper_full_n_segments(ctx);
    for (int i = 0; i < n_segments; ++i) {
        answer["segments"].push_back(segment_object(ctx, params, stereo_samples, i));
    }
    return answer;
}

}  // namespace

// Each text token starts a word, and its following tokens join it only when it ends mid-character.
// The "tokens" and "words" arrays are created on their first push_back, so a segment with only
// special tokens gets neither key. The return value sums plog over the text tokens.
float add_tokens_and_words(const std::vector<segment_token>& tokens, whisper_token eot, const whisper_params& params,
                           ordered_json& segment) {
    float total_logprob = 0.0f;
    const size_t n_tokens = tokens.size();
    for (size_t j = 0; j < n_tokens; ++j) {
        const segment_token& first = tokens[j];
        if (first.id >= eot) {
            continue;
        }
        segment["tokens"].push_back(first.id);
        std::string word = first.text;
        // A negative t1 marks a token with no time, so the word ends at the last joined token
        // whose time is known.
        int64_t word_end = first.data.t1;

        // A token can end inside a multi-byte character: join the following text tokens until the
        // word is whole, so "word" is valid UTF-8.
        while (utf8_trailing_bytes_needed(word) > 0 && j + 1 < n_tokens && tokens[j + 1].id < eot) {
            ++j;
            const segment_token& next = tokens[j];
            segment["tokens"].push_back(next.id);
            word += next.text;
            total_logprob += next.data.plog;
            if (next.data.t1 >= 0) {
                word_end = next.data.t1;
            }
        }

        ordered_json word_object;
        word_object["word"] = word;
        // Times appear only when timestamps are on and token timestamps were decided true. The
        // probability is always that of the word's first token.
        if (!params.no_timestamps && params.token_timestamps) {
            word_object["start"] = static_cast<double>(first.data.t0) * 0.01;
            word_object["end"] = static_cast<double>(word_end) * 0.01;
            word_object["t_dtw"] = first.data.t_dtw;
        }
        word_object["probability"] = first.data.p;
        segment["words"].push_back(std::move(word_object));
        // The first token's plog is added after its continuations, so each joined token is counted
        // exactly once.
        total_logprob += first.data.plog;
    }
    return total_logprob;
}

// Writes one line per segment, each with its speaker label first when two channels are given.
std::string output_str(whisper_context* ctx, const whisper_params&,
                       const std::vector<std::vector<float>>& stereo_samples) {
    std::string text;
    const int n_segments = whisper_full_n_segments(ctx);
    for (int i = 0; i < n_segments; ++i) {
        if (is_stereo(stereo_samples)) {
            text += estimate_diarization_speaker(stereo_samples, whisper_full_get_segment_t0(ctx, i),
                                                 whisper_full_get_segment_t1(ctx, i), false);
        }
        text += whisper_full_get_segment_text(ctx, i);
        text += "\n";
    }
    return text;
}

std::string estimate_diarization_speaker(const std::vector<std::vector<float>>& stereo_samples, int64_t t0,
                                         int64_t t1, bool id_only) {
    // Only call this with exactly two channels. The span's sample indices are clamped by the first
    // channel's length.
    const auto& first = stereo_samples[0];
    const auto& second = stereo_samples[1];
    const int64_t n = static_cast<int64_t>(first.size());
    // With t0 = 150 at 16,000 Hz, the index is 24,000, clamped to the last sample.
    const int64_t is0 = timestamp_to_sample(t0, n, static_cast<int>(WHISPER_SAMPLE_RATE));
    const int64_t is1 = timestamp_to_sample(t1, n, static_cast<int>(WHISPER_SAMPLE_RATE));

    std::string speaker = "?";
    // An empty span, for example when both ends clamp to the same sample, stays "?".
    if (is0 < is1) {
        double e0 = 0.0;
        double e1 = 0.0;
        for (int64_t j = is0; j < is1; ++j) {
            e0 += std::fabs(first[static_cast<size_t>(j)]);
            e1 += std::fabs(second[static_cast<size_t>(j)]);
        }
        // One channel needs 10% more summed magnitude than the other. With e0 = 11 and e1 = 10, 11
        // > 11 fails and the result is "?"; e0 = 12 gives "0".
        if (e0 > 1.1 * e1) {
            speaker = "0";
        } else if (e1 > 1.1 * e0) {
            speaker = "1";
        }
    }
    return id_only ? speaker : "(speaker " + speaker + ")";
}

std::string to_timestamp(int64_t t, bool comma) {
    // For example, t = 372345 is 3,723,450 ms, which splits into 1 h, 2 min, 3 s and 450 ms and
    // prints "01:02:03,450".
    int64_t ms = t * 10;
    const int64_t hours = ms / (1000 * 60 * 60);
    ms -= hours * (1000 * 60 * 60);
    const int64_t minutes = ms / (1000 * 60);
    ms -= minutes * (1000 * 60);
    const int64_t seconds = ms / 1000;
    ms -= seconds * 1000;

    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d%s%03d", static_cast<int>(hours), static_cast<int>(minutes),
                  static_cast<int>(seconds), comma ? "," : ".", static_cast<int>(ms));
    return buffer;
}

int64_t timestamp_to_sample(int64_t t, int64_t n_samples, int sample_rate) {
    // The result stays within [0, n_samples - 1]. With no samples the minimum is -1 and the
    // maximum lifts it to 0, so both ends meet.
    return std::max<int64_t>(0, std::min<int64_t>(n_samples - 1, (t * sample_rate) / 100));
}

// Returns how many continuation bytes the last character still lacks. A lone "é" lead byte (0xC3)
// needs 2 bytes with 1 present, so the result is 1.
int utf8_trailing_bytes_needed(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    int64_t i = static_cast<int64_t>(text.size()) - 1;
    // Steps back over continuation bytes (10xxxxxx) to reach the last lead byte. A string made
    // only of continuation bytes gives 0.
    while (i >= 0 && (static_cast<unsigned char>(text[static_cast<size_t>(i)]) & 0xC0) == 0x80) {
        --i;
    }
    if (i < 0) {
        return 0;
    }
    const unsigned char lead = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
    const int present = static_cast<int>(static_cast<int64_t>(text.size()) - i);
    int needed = 0;
    if ((lead & 0x80) == 0x00) {
        needed = 1;
    } else if ((lead & 0xE0) == 0xC0) {
        needed = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        needed = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        // Lead bytes that match none of these patterns leave `needed` at 0, so the result is 0.
        needed = 4;
    }
    // The max turns a character with more bytes than its lead asks for into 0 rather than a
    // negative count.
    return std::max(0, needed - present);
}

void write_transcription_response(whisper_context* ctx, const whisper_params& params, size_t mono_sample_count,
                                  const std::vector<std::vector<float>>& stereo_samples, httplib::Response& res) {
    // A builder that throws, such as a failed language-name lookup, leaves the answer to the
    // caller's exception handling.
    res.status = 200;
    const std::string& format = params.response_format;
    if (format == text_format) {
        res.set_content(output_str(ctx, params, stereo_samples), "text/html; charset=utf-8");
    } else if (format == srt_format) {
        res.set_content(srt_body(ctx, params, stereo_samples), "application/x-subrip");
    } else if (format == vtt_format) {
        res.set_content(vtt_body(ctx, stereo_samples), "text/vtt");
    } else if (format == vjson_format) {
        res.set_content(dump(verbose_json_answer(ctx, params, mono_sample_count, stereo_samples)),
                        "application/json");
    } else {
        res.set_content(dump(json_answer(ctx, params, stereo_samples)), "application/json");
    }
}
