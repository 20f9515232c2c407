// "/load" (model reload) and "/health" (readiness probe). Both work on objects that main owns for
// the whole run and hands over by reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <httplib.h>

#include "whisper.h"
#include "speech/whisper_params.h"

// server_state values: a model is being loaded, or one is ready.
inline constexpr int32_t k_server_state_loading = 0;
inline constexpr int32_t k_server_state_ready = 1;

// The longest model path "/load" takes: the speech library logs the path, and its logger fails
// on lines of 1,024 bytes or more.
inline constexpr size_t k_max_model_path_bytes = 512;

// True when path names a regular file that can be opened for reading (folders, FIFOs and devices
// do not count). Nothing else about the file is checked; the open never waits.
bool is_file_exist(const std::string& path);

// POST "/load": replaces the model in ctx with the one at the path in the multipart part "model",
// loaded with context_params (see load_model). A path longer than k_max_model_path_bytes is
// answered 400 and leaves the model in place. Holds inference_mutex throughout, so it waits for a running
// inference and inferences wait for it. Ends the process with exit code 1 when the new model
// cannot be loaded, since the old one is already gone by then.
void handle_load(const httplib::Request& req, httplib::Response& res, std::mutex& inference_mutex,
                 std::atomic<int32_t>& server_state, whisper_context*& ctx,
                 const whisper_context_params& context_params, const whisper_params& params);

// GET "/health": 200 {"status":"ok"} when a model is ready, else 503 {"status":"loading model"}.
// Takes no lock, so it answers during an inference or a reload.
void handle_health(const httplib::Request& req, httplib::Response& res, const std::atomic<int32_t>& server_state);
