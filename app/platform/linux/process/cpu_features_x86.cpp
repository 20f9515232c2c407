/*
 * Reports the processor's AVX2, FMA and F16C support. The real processor is probed once and
 * cached, unless a pretended set, stored under a mutex, overrides it for every later call until
 * cleared with nullopt.
 */
#include "platform/cpu_features.h"

#include <mutex>

namespace qw::platform {

namespace {
std::mutex pretended_mutex;
std::optional<CpuFeatures> pretended;  // guarded by pretended_mutex

CpuFeatures real_cpu_features()
{
    __builtin_cpu_init();
    return CpuFeatures{
        .avx2 = __builtin_cpu_supports("avx2") != 0,
        .fma = __builtin_cpu_supports("fma") != 0,
        .f16c = __builtin_cpu_supports("f16c") != 0,
    };
}
}  // namespace

CpuFeatures cpu_features()
{
    {
        std::lock_guard lock(pretended_mutex);
        if (pretended)
            return *pretended;
    }
    // Initialised once on the first call that finds nothing pretended.
    static const CpuFeatures real = real_cpu_features();
    return real;
}

void pretend_cpu_features(std::optional<CpuFeatures> features)
{
    std::lock_guard lock(pretended_mutex);
    pretended = features;
}

}  // namespace qw::platform
