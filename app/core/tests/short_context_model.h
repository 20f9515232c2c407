// The tiny synthetic model with a text context of only a few tokens. Random weights decode until
// the text context is full, and the request fields that could bound the decoding are fixed; a
// short context keeps a transcription at seconds instead of minutes.
#pragma once

#include "test_support.h"

#include <cstdint>
#include <filesystem>

namespace qw::test {

// Enough context for random weights to give a sentence of text, for tests that need text to
// arrive somewhere; at a tenth of the full context's decoding, a sanitized engine's warm-up and
// transcriptions stay inside the application's 120 s on a busy machine.
inline constexpr std::int32_t SENTENCE_CONTEXT = 32;

inline std::filesystem::path short_context_model(std::int32_t context = 16)
{
    return synthetic_model(ModelShape::Tiny, context);
}

}  // namespace qw::test
