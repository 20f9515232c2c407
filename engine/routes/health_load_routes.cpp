#include "routes/health_load_routes.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "speech/model_loading.h"

bool is_file_exist(const std::string& path) {
    // Only regular files count. A folder can be opened for reading here, unlike on the system
    // the engine was first written for, and the model loader would then fail and end the
    // process; a FIFO would block the open (and with it the inference lock) until a writer comes,
    // so it is opened without waiting and refused like a folder, as is any other special file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info = {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    return regular;
}

void handle_load(const httplib::Request& req, httplib::Response& res, std::mutex& inference_mutex,
                 std::atomic<int32_t>& server_state, whisper_context*& ctx,
                 const whisper_context_params& context_params, const whisper_params& params) {
    std::lock_guard<std::mutex> lock(inference_mutex);

    if (!req.has_file("model")) {
        std::fprintf(stderr, "error: no 'model' field in the request\n");
        res.status = 400;
        res.set_content(R"({"error":"no 'model' field in the request"})", "application/json");
        return;
    }

    const std::string model = req.get_file_value("model").content;
    if (model.size() > k_max_model_path_bytes) {
        const std::string error = "model path is longer than " + std::to_string(k_max_model_path_bytes) + " bytes";
        std::fprintf(stderr, "error: %s\n", error.c_str());
        res.status = 400;
        res.set_content(nlohmann::ordered_json{{"error", error}}.dump(), "application/json");
        return;
    }
    if (!is_file_exist(model)) {
        std::fprintf(stderr, "error: 'model': %s not found!\n", model.c_str());
        res.status = 400;
        res.set_content(R"({"error":"model not found!"})", "application/json");
        return;
    }

    server_state.store(k_server_state_loading);

    whisper_free(ctx);
    ctx = load_model(model, context_params);

    if (ctx == nullptr) {
        std::fprintf(stderr, "error: model init  failed, no model loaded must exit\n");
        // Other threads are still serving: end at once instead of running static destructors
        // under their feet.
        std::fflush(nullptr);
        std::_Exit(1);
    }

    // A library built without this encoder declines; the engine goes on either way.
    whisper_ctx_init_openvino_encoder(ctx, nullptr, params.ov_e_device.c_str(), nullptr);

    server_state.store(k_server_state_ready);
    res.status = 200;
    res.set_content("Load was successful!", "application/text");
}

void handle_health(const httplib::Request&, httplib::Response& res, const std::atomic<int32_t>& server_state) {
    if (server_state.load() == k_server_state_ready) {
        res.status = 200;
        res.set_content(R"({"status":"ok"})", "application/json");
        return;
    }
    res.status = 503;
    res.set_content(R"({"status":"loading model"})", "application/json");
}
