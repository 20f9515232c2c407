/*
 * Two UTF-8 helpers on ICU's byte-walking macros and White_Space property. One finds the offset of
 * the first ill-formed sequence. The other trims White_Space from both ends of a view and returns
 * a sub-view without copying. Both read through an unsigned byte pointer, as the macros expect.
 */
#include "core/text/utf8_text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qw {

namespace {
const std::uint8_t* bytes_of(std::string_view text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}
}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text)
{
    // ICU's macros count in 32 bits: walk long texts in slices; a sequence cut by the end of a
    // slice is read again at the start of the next one.
    constexpr std::size_t slice = std::size_t{1} << 30;
    std::size_t base = 0;
    while (base < text.size()) {
        const bool last_slice = text.size() - base <= slice;
        const auto length = static_cast<std::int32_t>(last_slice ? text.size() - base : slice);
        const std::uint8_t* bytes = bytes_of(text) + base;
        std::int32_t offset = 0;
        std::int32_t start = 0;
        bool cut = false;
        while (offset < length) {
            start = offset;
            UChar32 c;
            U8_NEXT(bytes, offset, length, c);
            if (c >= 0)
                continue;
            // An error in the last three bytes of a slice that is not the last may be a sequence
            // split by the slice end, so it is read again from the next slice.
            if (!last_slice && length - start < 4) {
                cut = true;
                break;
            }
            return base + static_cast<std::size_t>(start);
        }
        // A cut start lies at least 2^30−3 bytes into the slice, so every pass moves forward: an
        // error at 2^30−2 moves base on by 2^30−2.
        base += static_cast<std::size_t>(cut ? start : length);
    }
    return std::nullopt;
}

std::string_view trim_unicode_space(std::string_view text)
{
    const std::uint8_t* bytes = bytes_of(text);
    auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // An ill-formed byte ends the trim as a non-space character would.
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c;
        // The start limit keeps the backward walk from reading into bytes already trimmed at the
        // front.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace qw
