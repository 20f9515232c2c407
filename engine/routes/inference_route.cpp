#include "routes/inference_route.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "audio/audio_reading.h"
#include "conversion/audio_converter.h"
#include "conversion/container_declarations.h"
#include "conversion/temporary_file.h"
#include "conversion/temporary_folder.h"
#include "conversion/upload_container.h"
#include "routes/request_fields.h"
#include "routes/request_limits.h"
#include "routes/response_format_names.h"
#include "routes/response_formats.h"
#include "server/client_connection.h"
#include "speech/console_printers.h"

namespace {

void answer_json_error(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

void answer_client_departed(httplib::Response& res) {
    std::fprintf(stderr, "client disconnected, aborted processing\n");
    answer_json_error(res, 499, R"({"error":"client disconnected"})");
}

// Runs on the speech library's threads during the transcription.
bool inference_abort_check(void* data) {
    return static_cast<ClientConnection*>(data)->departed();
}

whisper_full_params full_params(const whisper_params& params, console_print_data& print_data,
                                ClientConnection& client) {
    whisper_full_params wparams = make_full_params(params);
    if (params.print_realtime) {
        wparams.new_segment_callback = whisper_print_segment_callback;
        wparams.new_segment_callback_user_data = &print_data;
    }
    if (params.print_progress) {
        wparams.progress_callback = whisper_print_progress_callback;
        wparams.progress_callback_user_data = &print_data;
    }
    wparams.abort_callback = inference_abort_check;
    wparams.abort_callback_user_data = &client;
    return wparams;
}

void answer_too_long(httplib::Response& res) {
    answer_json_error(res, 400, nlohmann::ordered_json{{"error", k_audio_too_long_text}}.dump());
}

void answer_conversion_failed(httplib::Response& res) {
    answer_json_error(res, 500, R"({"error":"FFmpeg conversion failed."})");
}

// Makes a new file holding `bytes`, readable by this user only; a file that could not be written
// whole is removed again. A file of that name that exists already is not the engine's: it is left
// alone and the call fails.
bool write_new_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "error: cannot create '%s': %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    int error = 0;
    while (error == 0 && !bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            error = n == 0 ? EIO : errno;
        }
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        std::fprintf(stderr, "error: cannot write '%s': %s\n", path.c_str(), std::strerror(error));
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// Converts the upload with ffmpeg into a 16 kHz 16-bit WAV file and decodes that. The upload is
// what any web page can send: before the converter sees it, it must be a container that holds
// its media in itself (the converter is told to read that one container from that one file, so
// it cannot open files or addresses the upload names), pass the header checks of the direct
// path and declare no format the direct path refuses (container_declarations.h), and not hold
// more audio than the engine reads, as far as that can be told without decoding; the rest is
// refused like an upload the converter cannot decode. Only the engine's own values (the
// temporary folder and a generated name) reach the converter's command line, as separate
// arguments without a command interpreter. Answers and returns false on failure. Both files are
// made by the engine (never an existing file) in its private folder `folder`, named through its
// descriptor, and removed on every way out, also when decoding throws: a broken or hostile
// upload must not leave files behind.
bool convert_and_read(const std::string& bytes, const whisper_params& params, const TemporaryFolderClaim* folder,
                      std::vector<float>& mono_samples, std::vector<std::vector<float>>& stereo_samples,
                      httplib::Response& res) {
    const auto container = upload_container(bytes);
    if (!container) {
        std::fprintf(stderr, "error: the upload is no audio or video container that the converter may read\n");
        answer_conversion_failed(res);
        return false;
    }
    auto checked = check_audio_data(bytes.data(), bytes.size());
    if (checked) {
        checked = check_container_declarations(bytes, *container);
    }
    if (!checked) {
        if (checked.error() == AudioReadError::TooLong) {
            answer_too_long(res);
        } else {
            answer_conversion_failed(res);
        }
        return false;
    }

    if (folder == nullptr) {
        std::fprintf(stderr, "error: the engine has no private folder to convert in\n");
        answer_conversion_failed(res);
        return false;
    }
    const std::string folder_path = folder->private_folder_path();
    const std::string upload_path = generate_temp_filename(folder_path, temporary_file_prefix(), ".wav");
    if (!write_new_file(upload_path, bytes)) {
        answer_conversion_failed(res);
        return false;
    }
    const TemporaryFile upload(upload_path);
    const std::string converted_path = upload.path() + "_temp.wav";
    if (!write_new_file(converted_path, {})) {
        answer_conversion_failed(res);
        return false;
    }
    const TemporaryFile converted(converted_path);
    const auto name = [&](const std::string& path) { return path.substr(folder_path.size() + 1); };
    if (const auto done = convert_audio(folder->private_folder(), name(upload.path()), name(converted.path()), *container,
                                        params.diarize ? 2 : 1, bytes.size());
        !done) {
        if (done.error() == ConversionError::TooLong) {
            answer_too_long(res);
        } else {
            answer_conversion_failed(res);
        }
        return false;
    }
    if (std::remove(upload.path().c_str()) != 0) {
        answer_json_error(res, 500, R"({"error":"Failed to remove the original file."})");
        return false;
    }
    if (std::rename(converted.path().c_str(), upload.path().c_str()) != 0) {
        answer_json_error(res, 500, R"({"error":"Failed to rename the temporary file."})");
        return false;
    }

    const auto read = read_audio_data(upload.path(), mono_samples, stereo_samples, params.diarize);
    if (!read && read.error() == AudioReadError::TooLong) {
        answer_too_long(res);
        return false;
    }
    if (!read) {
        std::fprintf(stderr, "error: failed to read WAV file '%s/%s'\n", folder->private_folder_name().c_str(),
                     name(upload.path()).c_str());
        answer_json_error(res, 400, R"({"error":"failed to read WAV file"})");
        return false;
    }
    return true;
}

}  // namespace

void handle_inference_options(const httplib::Request&, httplib::Response&) {
    // Nothing to add: the default headers answer the pre-flight.
}

void handle_inference(const httplib::Request& req, httplib::Response& res, std::mutex& inference_mutex,
                      const whisper_params& default_params, const server_params& sparams,
                      const TemporaryFolderClaim* conversion_folder,
                      whisper_context*& ctx, char** argv) {
    std::lock_guard<std::mutex> lock(inference_mutex);

    if (!req.has_file("file")) {
        std::fprintf(stderr, "error: no 'file' field in the request\n");
        answer_json_error(res, 400, R"({"error":"no 'file' field in the request"})");
        return;
    }

    const auto& audio_file = req.files.find("file")->second;
    whisper_params params = default_params;
    get_req_parameters(req, params);
    std::printf("Received request: %s\n", audio_file.filename.c_str());
    std::fflush(stdout);

    if (const auto limits = check_request_limits(params); !limits) {
        std::fprintf(stderr, "error: %s\n", limits.error().c_str());
        answer_json_error(res, 400, nlohmann::ordered_json{{"error", limits.error()}}.dump());
        return;
    }

    // A request that waited for the lock may have been given up meanwhile: decoding and the
    // spectrogram come before the library's first look at the client.
    ClientConnection client(req);
    if (client.departed_now()) {
        answer_client_departed(res);
        return;
    }

    std::vector<float> mono_samples;
    std::vector<std::vector<float>> stereo_samples;
    if (!sparams.convert) {
        const auto read = read_audio_data(audio_file.content.data(), audio_file.content.size(), mono_samples,
                                          stereo_samples, params.diarize);
        if (!read && read.error() == AudioReadError::TooLong) {
            answer_too_long(res);
            return;
        }
        if (!read) {
            std::fprintf(stderr, "error: failed to read audio data\n");
            answer_json_error(res, 400, R"({"error":"failed to read audio data"})");
            return;
        }
    } else if (!convert_and_read(audio_file.content, params, conversion_folder, mono_samples, stereo_samples, res)) {
        return;
    }
    if (client.departed_now()) {
        answer_client_departed(res);
        return;
    }
    limit_duration_to_audio(params, mono_samples.size());

    std::printf("Successfully loaded %s\n", audio_file.filename.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "system_info: n_threads = %d / %d | %s\n", params.threads * params.processors,
                 static_cast<int>(std::thread::hardware_concurrency()), whisper_print_system_info());
    std::fprintf(stderr, "\n");

    if (!whisper_is_multilingual(ctx) && (params.language != "en" || params.translate)) {
        params.language = "en";
        params.translate = false;
        std::fprintf(stderr,
                     "%s: WARNING: model is not multilingual, ignoring language and translation options\n",
                     "operator()");
    }
    if (params.detect_language) {
        params.language = "auto";
    }

    std::fprintf(stderr,
                 "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, lang = %s, task = %s, "
                 "%stimestamps = %d ...\n",
                 "operator()", audio_file.filename.c_str(), static_cast<int>(mono_samples.size()),
                 static_cast<float>(mono_samples.size()) / WHISPER_SAMPLE_RATE, params.threads, params.processors,
                 params.language.c_str(), params.translate ? "translate" : "transcribe",
                 params.tinydiarize ? "tdrz = 1, " : "", params.no_timestamps ? 0 : 1);
    std::fprintf(stderr, "\n");
    std::printf("Running speech inference on %s\n", audio_file.filename.c_str());
    std::fflush(stdout);

    console_print_data print_data{params, stereo_samples};
    const whisper_full_params wparams = full_params(params, print_data, client);

    if (whisper_full_parallel(ctx, wparams, mono_samples.data(), static_cast<int>(mono_samples.size()),
                              params.processors) != 0) {
        if (client.departed_now()) {
            answer_client_departed(res);
            return;
        }
        std::fprintf(stderr, "%s: failed to process audio\n", argv[0]);
        answer_json_error(res, 500, R"({"error":"failed to process audio"})");
        return;
    }

    write_transcription_response(ctx, params, mono_samples.size(), stereo_samples, res);
}
