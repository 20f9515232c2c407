// The one translation unit that compiles the audio library and its Ogg Vorbis decoder.
// stb_vorbis is first declared (header only) so miniaudio enables its Vorbis back end,
// then compiled in full after it. Both come from the build cache, where scripts/setup
// patches them (support/miniaudio/patches, support/stb_vorbis/patches).
#define STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"

#define MINIAUDIO_IMPLEMENTATION
#include "miniaudio.h"

#undef STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"
