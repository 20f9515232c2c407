// Model files damaged the way a corrupt download or a hostile file would be, made from the tiny
// synthetic model: counts and lengths that run past the end of the file, names and types the
// speech library has no room or size for, and a header that disagrees with the tensors.
#pragma once

#include <string>
#include <vector>

#include "little_endian.h"

namespace qw::test::engine {

// Where the vocabulary and the first tensor record start in a ggml model image.
struct ModelLayout {
    size_t vocabulary;
    size_t first_tensor;
};

inline ModelLayout model_layout(const std::string& model) {
    // magic, 11 hyperparameters, then n_mel and n_fft and the mel filters
    const size_t filters = 4 + 11 * 4;
    const size_t vocabulary = filters + 8 + size_t{get_u32le(model, filters)} * get_u32le(model, filters + 4) * 4;
    size_t at = vocabulary + 4;
    for (uint32_t token = 0, tokens = get_u32le(model, vocabulary); token < tokens; ++token) {
        at += 4 + get_u32le(model, at);
    }
    return {vocabulary, at};
}

struct DamagedModel {
    std::string name;
    std::string bytes;
    std::string error;  // what check_model_file says about it
};

inline std::vector<DamagedModel> damaged_models(const std::string& model) {
    const ModelLayout layout = model_layout(model);
    const auto with = [&](size_t at, uint32_t value) {
        std::string bytes = model;
        set_u32le(bytes, at, value);
        return bytes;
    };
    return {
        {"a token of 0xF0000000 bytes", with(layout.vocabulary + 4, 0xf0000000u),
         "token 0 runs past the end of the file"},
        {"a negative token count", with(layout.vocabulary, 0xfffffffbu), "token count runs past the end of the file"},
        {"a vocabulary of 2^31 - 1 in the header", with(4, 0x7fffffffu),
         "tensor decoder.token_embedding.weight is missing or disagrees with the header"},
        {"a text context of 2^30 in the header", with(4 + 5 * 4, 0x40000000u),
         "tensor decoder.positional_embedding is missing or disagrees with the header"},
        {"a tensor name of 1000 bytes", with(layout.first_tensor + 4, 1000), "tensor 0 has a name of 1000 bytes"},
        {"a negative tensor name length", with(layout.first_tensor + 4, 0xffffffffu),
         "tensor 0 has a name of -1 bytes"},
        {"an unknown tensor type", with(layout.first_tensor + 8, 200), "tensor 0 has the unknown type 200"},
        {"a tensor of five dimensions", with(layout.first_tensor, 5), "tensor 0 has 5 dimensions"},
        {"cut in half", model.substr(0, model.size() / 2), ""},  // the tensor varies with the model
        {"text instead of a model", "this is no model", "not a ggml model file"},
    };
}

}  // namespace qw::test::engine
