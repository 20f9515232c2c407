// The engine program: checks the command line, loads the model, serves HTTP until the first
// interrupt, then prints the library's timings and ends.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>

#include "server/error_handlers.h"
#include "external_programs.h"
#include "ggml-backend.h"
#include "conversion/temporary_folder.h"
#include "routes/health_load_routes.h"
#include "routes/index_page.h"
#include "routes/inference_route.h"
#include "server/request_body.h"
#include "server/server_lifecycle.h"
#include "speech/model_loading.h"
#include "whisper.h"
#include "speech/whisper_params.h"

int main(int argc, char** argv) {
    // Status lines go out as they happen, also when standard output is a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    wsp_ggml_backend_load_all();

    whisper_params params;
    server_params sparams;
    std::mutex inference_mutex;

    whisper_params_parse(argc, argv, params, sparams);

    // Besides "auto", only names the speech library knows pass: whisper_lang_id answers -1 for any
    // other.
    if (params.language != "auto" && whisper_lang_id(params.language.c_str()) == -1) {
        std::fprintf(stderr, "error: unknown language '%s'\n", params.language.c_str());
        whisper_print_usage(argc, argv, params, sparams);
        std::exit(0);
    }

    // The limit is cast to size_t for the body checks below, so 0 and negative values are refused
    // here; a negative one would otherwise turn into a huge limit.
    if (sparams.max_request_bytes <= 0) {
        std::fprintf(stderr, "error: --max-request-bytes must be above 0\n");
        whisper_print_usage(argc, argv, params, sparams);
        std::exit(0);
    }

    if (params.diarize && params.tinydiarize) {
        std::fprintf(stderr, "error: cannot use both --diarize and --tinydiarize\n");
        whisper_print_usage(argc, argv, params, sparams);
        std::exit(0);
    }

    if (sparams.convert) {
        // Flushed first so that lines already printed come out before what the shell command
        // writes to the same output.
        std::fflush(stdout);
        // Any nonzero status of this shell command, from a missing program or a failing one,
        // counts as not found.
        if (std::system((std::string(qw::listed_program("ffmpeg")) + " -version").c_str()) != 0) {
            std::printf("ffmpeg is not found. Please ensure that ffmpeg is installed "
                        "and that its executable is included in your system's PATH. ");
            std::exit(0);
        }
        std::printf("ffmpeg is available.\n");
    }
    // Converted uploads go through the temporary folder: what a killed engine left there goes now,
    // and this engine marks its own files as those of a running one.
    std::optional<TemporaryFolderClaim> temporary_folder;
    // A failed claim ends the engine with status 1 before any model is loaded.
    if (sparams.convert) {
        if (auto claim = claim_temporary_folder(sparams.tmp_dir)) {
            temporary_folder.emplace(std::move(*claim));
        } else {
            std::fprintf(stderr, "error: cannot convert in the temporary folder '%s': %s\n", sparams.tmp_dir.c_str(),
                         claim.error().c_str());
            return 1;
        }
    }
    // Null without --convert; the optional outlives the server, so the inference route may hold
    // this pointer by value.
    const TemporaryFolderClaim* conversion_folder = temporary_folder ? &*temporary_folder : nullptr;

    whisper_context_params context_params = whisper_context_default_params();
    context_params.use_gpu = params.use_gpu;
    context_params.flash_attn = params.flash_attn;
    context_params.gpu_device = params.gpu_device;
    // An empty --dtw leaves token timestamps off; an unknown preset name ends the engine with
    // status 3 before the model is loaded.
    if (!params.dtw.empty()) {
        const auto preset = find_dtw_preset(params.dtw);
        if (!preset) {
            std::fprintf(stderr, "error: unknown DTW preset '%s'\n", params.dtw.c_str());
            return 3;
        }
        context_params.dtw_token_timestamps = true;
        context_params.dtw_aheads_preset = *preset;
    }

    auto svr = std::make_unique<httplib::Server>();

    // /health answers 503 while this says loading: until the model below is ready, and again
    // during each reload.
    std::atomic<int32_t> server_state{k_server_state_loading};

    whisper_context* ctx = load_model(params.model, context_params);
    if (ctx == nullptr) {
        std::fprintf(stderr, "error: failed to initialize whisper context\n");
        return 3;
    }

    // A library built without this encoder declines; the engine goes on either way.
    whisper_ctx_init_openvino_encoder(ctx, nullptr, params.ov_e_device.c_str(), nullptr);

    server_state.store(k_server_state_ready);

    configure_server(*svr, sparams);

    // Built once; the GET route captures it by reference, which holds because main outlives the
    // server.
    const std::string index_page = build_index_page(sparams.request_path, sparams.inference_path, sparams.port);

    // Each inference copies this again and applies its request fields to the copy, so one
    // request's choices never reach the next.
    const whisper_params default_params = params;

    const std::string& rp = sparams.request_path;
    svr->Get(rp + "/", [&index_page](const httplib::Request& req, httplib::Response& res) {
        handle_index(req, res, index_page);
    });
    svr->Options(rp + sparams.inference_path, [](const httplib::Request& req, httplib::Response& res) {
        handle_inference_options(req, res);
    });
    // The routes that take a body read it within --max-request-bytes; every other body over it is
    // refused unread.
    const auto max_body = static_cast<size_t>(sparams.max_request_bytes);
    svr->set_pre_routing_handler(refuse_other_long_bodies({rp + sparams.inference_path, rp + "/load"}, max_body));
    // ctx is captured by reference, so a model swapped in by /load is what the next inference
    // uses; both routes take inference_mutex, so they never overlap.
    svr->Post(rp + sparams.inference_path,
              [&inference_mutex, &default_params, &sparams, conversion_folder, &ctx, argv, max_body](
                  const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  if (const auto read = read_bounded_body(req, res, reader, max_body)) {
                      handle_inference(*read, res, inference_mutex, default_params, sparams, conversion_folder, ctx,
                                       argv);
                  }
              });
    // context_params is the one built above, so a reloaded model gets the same GPU,
    // flash-attention and DTW settings as the first.
    svr->Post(rp + "/load", [&inference_mutex, &server_state, &ctx, &context_params, &params, max_body](
                                const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
        if (const auto read = read_bounded_body(req, res, reader, max_body)) {
            handle_load(*read, res, inference_mutex, server_state, ctx, context_params, params);
        }
    });
    svr->Get(rp + "/health", [&server_state](const httplib::Request& req, httplib::Response& res) {
        handle_health(req, res, server_state);
    });
    svr->set_exception_handler(handle_http_exception);
    svr->set_error_handler(httplib::Server::HandlerWithResponse(handle_http_error));

    // The time-outs are set with the other server settings in configure_server above.

    if (!bind_server(*svr, sparams)) {
        // Binding failed: the model is freed and the engine ends with status 1, releasing the
        // folder claim as main returns.
        whisper_free(ctx);
        return 1;
    }

    mount_public_folder(*svr, sparams.public_path);

    print_listening(sparams);

    {
        std::lock_guard<std::mutex> lock(shutdown_handler_mutex);
        // Set under shutdown_handler_mutex before the interrupt handler is installed, so the first
        // interrupt can stop this server.
        shutdown_handler = make_stop_action(*svr);
    }

    install_interrupt_handler();

    std::atomic<bool> listen_finished{false};
    std::thread listen_thread(server_listen_thread, std::ref(*svr), std::ref(listen_finished));

    // Waits until the server runs or the listen thread has already ended, so a failed listen
    // cannot keep this loop going forever.
    while (!svr->is_running() && !listen_finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    listen_thread.join();

    // A late first interrupt must not reach the server once it is released below.
    {
        std::lock_guard<std::mutex> lock(shutdown_handler_mutex);
        shutdown_handler = nullptr;
    }

    // Listening has ended by now, so ctx is used for the last time: timings first, then freeing.
    whisper_print_timings(ctx);
    whisper_free(ctx);
    svr.reset();
    remove_local_socket(sparams);

    // temporary_folder goes out of scope here, which removes this engine's lock file and its then
    // empty private folder.
    return 0;
}
