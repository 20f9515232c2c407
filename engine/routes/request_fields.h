// The per-request fields of the inference route: how multipart parts override a copy of the
// engine's defaults, and the name of the temporary file for converted uploads.
#pragma once

#include <string>

#include <httplib.h>

#include "whisper.h"
#include "speech/whisper_params.h"

// True exactly for "true", "1", "y" and "yes".
bool parse_str_to_bool(const std::string& text);

// Applies the request's multipart parts to `params` and decides token timestamps. A number that
// does not convert throws std::invalid_argument / std::out_of_range with the text "stoi" or "stof".
void get_req_parameters(const httplib::Request& req, whisper_params& params);

// The speech library's full parameters for a request: the library's greedy defaults changed by
// `params`. The console and abort callbacks are left for the caller to set; `params` must outlive
// the result (it points at its strings).
whisper_full_params make_full_params(const whisper_params& params);

// folder/prefix-YYYYmmdd-HHMMSS-<random 0..1,000,000,000><extension>. Not thread-safe: callers hold
// the inference lock.
std::string generate_temp_filename(const std::string& folder, const std::string& prefix,
                                   const std::string& extension);
