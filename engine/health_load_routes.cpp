#include "health_load_routes.h"

#include "server_lifecycle.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool is_file_exist(const std::string& path) {
    // A folder can be opened for reading here, unlike on the system the engine was first
    // written for; the model loader would then fail and end the process, so it does not count.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info = {};
    const bool is_folder = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    close(fd);
    return !is_folder;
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
    if (!is_file_exist(model)) {
        std::fprintf(stderr, "error: 'model': %s not found!\n", model.c_str());
        res.status = 400;
        res.set_content(R"({"error":"model not found!"})", "application/json");
        return;
    }

    server_state.store(k_server_state_loading);

    whisper_free(ctx);
    ctx = model_fits_dtw_preset(model, context_params)
              ? whisper_init_from_file_with_params(model.c_str(), context_params)
              : nullptr;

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
