// The engine programs of this build behind wrappers that give them one thread. The supervisor
// asks for one thread per core; on a machine busy with other test programs the engine's spinning
// worker threads then slow a one-second clip from 0.3 s to minutes, past the transcription's
// 120 s (one thread needs about 3 s for a clip even on a machine loaded three times over).
#pragma once

#include <filesystem>

#include "core/speech/engine_supervisor.h"
#include "test_support.h"

namespace qw::test {

// Writes both wrappers into the folder (which must exist); point the supervisor at it.
inline void write_single_thread_engines(const std::filesystem::path& folder)
{
    for (const char* program : {ENGINE_AVX2_PROGRAM, ENGINE_BASELINE_PROGRAM}) {
        const std::filesystem::path wrapper = folder / program;
        write_file(wrapper, "#!/bin/sh\nexec '" + (bin_dir() / program).string() + "' \"$@\" -t 1\n");
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    }
}

}  // namespace qw::test
