// The "/inference" route: takes a multipart upload, runs the speech library and answers in the
// requested response format. Field values outside request_limits.h are answered 400 before the
// upload is decoded; a client that has gone is answered 499 before decoding, before the
// transcription and when the transcription stops early. With --convert, only an upload in a
// container that holds its media itself, passing the direct path's header and length checks,
// reaches the converter, which works in the engine's private folder (see temporary_folder.h;
// `conversion_folder` is null without --convert).
#pragma once

#include <mutex>

#include <httplib.h>

#include "conversion/temporary_folder.h"
#include "whisper.h"
#include "speech/whisper_params.h"

void handle_inference_options(const httplib::Request& req, httplib::Response& res);
void handle_inference(const httplib::Request& req, httplib::Response& res, std::mutex& inference_mutex,
                      const whisper_params& default_params, const server_params& sparams,
                      const TemporaryFolderClaim* conversion_folder,
                      whisper_context*& ctx, char** argv);
