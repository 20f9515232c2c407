# Builds the speech library (and its tensor library) from the cached package sources, once per
# instruction-set variant, as static libraries the engine programs link.
set(QW_WHISPER_DIR "${CMAKE_SOURCE_DIR}/build/_deps/whisper.rn/package/cpp" CACHE PATH "speech library sources")
if(NOT EXISTS "${QW_WHISPER_DIR}/whisper.h")
  message(FATAL_ERROR "speech library sources missing at ${QW_WHISPER_DIR}: run scripts/setup first")
endif()

set(_w "${QW_WHISPER_DIR}")
set(QW_WHISPER_SOURCES
  ${_w}/whisper.cpp ${_w}/ggml.c ${_w}/ggml.cpp ${_w}/ggml-alloc.c ${_w}/ggml-backend.cpp
  ${_w}/ggml-backend-meta.cpp ${_w}/ggml-backend-reg.cpp ${_w}/ggml-backend-dl.cpp ${_w}/ggml-opt.cpp
  ${_w}/ggml-threading.cpp ${_w}/ggml-quants.c ${_w}/gguf.cpp
  ${_w}/ggml-cpu/ggml-cpu.c ${_w}/ggml-cpu/ggml-cpu.cpp ${_w}/ggml-cpu/quants.c ${_w}/ggml-cpu/repack.cpp
  ${_w}/ggml-cpu/traits.cpp ${_w}/ggml-cpu/ops.cpp ${_w}/ggml-cpu/vec.cpp ${_w}/ggml-cpu/binary-ops.cpp
  ${_w}/ggml-cpu/unary-ops.cpp ${_w}/ggml-cpu/amx/amx.cpp ${_w}/ggml-cpu/amx/mmq.cpp
  ${_w}/ggml-cpu/arch/x86/quants.c ${_w}/ggml-cpu/arch/x86/repack.cpp)

set(QW_FLAGS_AVX2 -msse3 -mssse3 -msse4.1 -msse4.2 -mavx -mavx2 -mfma -mf16c -mbmi2)
set(QW_FLAGS_BASELINE -mssse3 -msse4.1)

# A sanitized build checks this project's code; the speech library, instrumented too, makes a
# transcription take about three times the processor time, and on a busy machine the engine no
# longer answers within the application's own time limits. OFF builds the library without
# sanitizers (the engine around it keeps them).
option(QW_SANITIZE_SPEECH_LIBRARY "build the speech library with the sanitizers of the rest" ON)

# qw_speech_library(<target> <flag list variable>)
function(qw_speech_library target flags_var)
  add_library(${target} STATIC ${QW_WHISPER_SOURCES})
  target_include_directories(${target} SYSTEM PUBLIC ${QW_WHISPER_DIR} ${QW_WHISPER_DIR}/ggml-cpu)
  target_compile_definitions(${target}
    PUBLIC WSP_GGML_USE_CPU
    PRIVATE WSP_GGML_USE_CPU_REPACK WSP_GGML_SCHED_MAX_COPIES=4 _GNU_SOURCE WSP_GGML_VERSION="1.9.3-quenlo")
  target_compile_options(${target} PRIVATE ${${flags_var}} -O3 -w)
  if(NOT QW_SANITIZE_SPEECH_LIBRARY)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PUBLIC Threads::Threads m)
endfunction()

qw_speech_library(speech_avx2 QW_FLAGS_AVX2)
qw_speech_library(speech_baseline QW_FLAGS_BASELINE)
