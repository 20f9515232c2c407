// Loading a model file (at start-up and through "/load") without trusting it: the speech library
// takes every count and length in a model file as given, so a corrupt or hostile file makes it
// allocate without end (a token length of 0xF0000000 grows memory by hundreds of megabytes a
// second), break its logger (a tensor name of a thousand bytes) or throw out of the loader.
// The file's records are walked first and each one checked against the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "whisper.h"

// The first four bytes of a ggml model file, read as a little-endian number.
inline constexpr uint32_t k_model_magic = 0x67676d6c;

// Walks the magic, the hyperparameters, the mel filters, the vocabulary and every tensor record
// of the ggml model file at path, without reading the tensor data. Refuses lengths and counts
// that run past the end of the file, tensor names and types the library has no room or size
// for, and hyperparameters that disagree with the shapes of the embedding and convolution
// tensors (the library fails on those anyway, but only after sizing its tables from them).
// The error text says what is wrong.
[[nodiscard]] std::expected<void, std::string> check_model_file(const std::string& path);

// The library's context for the model at path, or null when check_model_file refuses the file
// (after printing why on standard error), when its alignment heads do not fit the DTW preset of
// context_params, or when the library cannot load it.
whisper_context* load_model(const std::string& path, const whisper_context_params& context_params);
