// A copy of the tiny synthetic model whose text context holds only a few tokens. Random
// weights decode until the text context is full, and the request fields that could bound the
// decoding are fixed; a short context keeps a transcription at seconds instead of minutes.
// Used by tests and benchmarks (no test framework needed).
#pragma once

#include "test_support.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace qw::test {

inline std::filesystem::path short_context_model(std::int32_t context = 16)
{
    namespace fs = std::filesystem;
    const fs::path path = build_dir() / "test-models" / ("synthetic-tiny-ctx" + std::to_string(context) + ".bin");
    if (fs::exists(path))
        return path;
    const std::string source = read_file(synthetic_model(ModelShape::Tiny));
    auto i32 = [&](std::size_t offset) {
        std::int32_t value;
        std::memcpy(&value, source.data() + offset, 4);
        return value;
    };
    // magic, 11 hyper-parameters (the text context is the sixth), mel filters, vocabulary, tensors
    constexpr std::size_t context_offset = 4 + 5 * 4;
    const std::int32_t old_context = i32(context_offset);
    std::size_t at = 4 + 11 * 4;
    const std::int32_t n_mel = i32(at), n_fft = i32(at + 4);
    at += 8 + 4 * static_cast<std::size_t>(n_mel) * static_cast<std::size_t>(n_fft);
    const std::int32_t tokens = i32(at);
    at += 4;
    for (std::int32_t t = 0; t < tokens; ++t)
        at += 4 + static_cast<std::size_t>(i32(at));
    std::string out = source.substr(0, at);
    std::memcpy(out.data() + context_offset, &context, 4);
    while (at < source.size()) {
        const std::int32_t dims = i32(at), name_length = i32(at + 4), type = i32(at + 8);
        std::size_t head = 12;
        std::vector<std::int32_t> shape;
        std::size_t elements = 1;
        for (std::int32_t d = 0; d < dims; ++d) {
            shape.push_back(i32(at + head));
            elements *= static_cast<std::size_t>(shape.back());
            head += 4;
        }
        const std::string name = source.substr(at + head, static_cast<std::size_t>(name_length));
        head += static_cast<std::size_t>(name_length);
        const std::size_t element_size = type == 0 ? 4 : 2;  // F32 or F16
        const std::size_t data_size = elements * element_size;
        std::string tensor = source.substr(at, head + data_size);
        if (name == "decoder.positional_embedding" && shape.size() == 2 && shape[1] == old_context) {
            std::memcpy(tensor.data() + 12 + 4, &context, 4);
            tensor.resize(head + static_cast<std::size_t>(shape[0]) * static_cast<std::size_t>(context) * element_size);
        }
        out += tensor;
        at += head + data_size;
    }
    // Several programs may build it at once: each writes its own file, the rename is atomic.
    const fs::path mine = path.string() + "." + std::to_string(::getpid());
    write_file(mine, out);
    fs::rename(mine, path);
    return path;
}

}  // namespace qw::test
