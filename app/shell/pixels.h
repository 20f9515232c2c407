// Physical-pixel arithmetic of window placement.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace qw {

// A product of logical pixels and a scale factor as a 32-bit pixel count: the fraction
// dropped, saturating at the type's bounds, not-a-number as 0.
inline int to_pixels(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<int>(value);
}

}  // namespace qw
