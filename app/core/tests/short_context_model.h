// The tiny synthetic model with a text context of only a few tokens. Random weights decode until
// the text context is full, and the request fields that could bound the decoding are fixed; a
// short context keeps a transcription at seconds instead of minutes.
#pragma once

#include "test_support.h"

#include <cstdint>
#include <filesystem>

namespace qw::test {

inline std::filesystem::path short_context_model(std::int32_t context = 16)
{
    return synthetic_model(ModelShape::Tiny, context);
}

}  // namespace qw::test
