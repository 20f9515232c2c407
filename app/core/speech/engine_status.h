// What the panel and the push-to-talk logic know about the speech engine.
#pragma once

#include <optional>
#include <string>

namespace qw {

struct EngineStatus {
    std::optional<std::string> last_error;
    std::optional<float> download_progress;  // present only while the model downloads
    bool ready = false;                       // once true, stays true
    bool starting = false;
};

}  // namespace qw
