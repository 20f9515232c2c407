// The names of the engine's response formats, as clients send them in "response_format".
// "json" is also the default response format of every request.
#pragma once

#include <string>

inline const std::string json_format = "json";
inline const std::string text_format = "text";
inline const std::string srt_format = "srt";
inline const std::string vjson_format = "verbose_json";
inline const std::string vtt_format = "vtt";
