// The engine's built-in page: how to call the inference and reload routes, and an upload form.
#pragma once

#include <cstdint>
#include <string>

#include <httplib.h>

// The page text for the given route prefix, inference path and port. The examples always name the
// host 127.0.0.1, whatever address the engine is bound to.
std::string build_index_page(const std::string& request_path, const std::string& inference_path, int32_t port);

// GET request_path + "/": answers index_page as "text/html" with status 200.
void handle_index(const httplib::Request& req, httplib::Response& res, const std::string& index_page);
