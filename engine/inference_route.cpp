/*
 * Answers every inference request with status 500 and a JSON error, after taking inference_mutex
 * so it waits for any other holder of it.
 */
#include "inference_route.h"

void handle_inference_options(const httplib::Request&, httplib::Response&) {}

void handle_inference(const httplib::Request&, httplib::Response& res, std::mutex& inference_mutex,
                      const whisper_params&, const server_params&, whisper_context*&, char**) {
    std::lock_guard<std::mutex> lock(inference_mutex);
    res.status = 500;
    res.set_content(R"({"error":"failed to process audio"})", "application/json");
}
