// Bounds on the inference request's fields that the speech library takes unchecked and cannot
// survive: values that make it read outside its buffers, overflow its stack, grow a list
// without end or work far past the end of the audio. Checked after the fields are read and
// before the upload is decoded; a refused request is answered 400 with the error text, which
// names the field.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "speech/whisper_params.h"

// The longest language name the library knows has 14 bytes; its logger fails on lines of
// 1,024 bytes or more, and an unknown language is logged with its name.
inline constexpr size_t k_max_language_bytes = 64;

// The library keeps only the last 223 prompt tokens (about 1,000 bytes of text), but first
// splits the whole prompt with a recursive pattern match and finds each word's tokens in time
// cubic in the word's length: 30,000 bytes without a blank overflow the stack.
inline constexpr size_t k_max_prompt_bytes = 2048;

// The library tries the temperatures temperature, temperature + temperature_inc, ... below 1 in
// turn when decoding fails. Steps of 0.01 from 0 give 101; a finer list only multiplies the
// decoding work, and one that never reaches 1 (a step too small to change the value) grows
// until memory runs out.
inline constexpr size_t k_max_fallback_temperatures = 101;

// The error text names the field; nothing is changed.
[[nodiscard]] std::expected<void, std::string> check_request_limits(const whisper_params& params);

// A duration reaching past the end of the audio becomes 0 (to the end): the library would
// otherwise go on transcribing silence until the duration is used up.
void limit_duration_to_audio(whisper_params& params, size_t mono_sample_count);
