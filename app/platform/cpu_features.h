// The processor features that decide which engine build can run here.
// Safe from any thread.
#pragma once

#include <optional>

namespace qw::platform {

struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool operator==(const CpuFeatures&) const = default;
};

// What this processor reports, unless a pretended processor was set.
[[nodiscard]] CpuFeatures cpu_features();

// Lets tests pretend another processor; nullopt goes back to the real one.
void pretend_cpu_features(std::optional<CpuFeatures> features);

}  // namespace qw::platform
