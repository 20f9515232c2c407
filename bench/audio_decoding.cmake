# The decoding benchmark measures the engine's own audio reader, so it compiles that reader (and
# the header check it runs first, with its Ogg page reader) in.
add_executable(audio_decoding_bench ${CMAKE_CURRENT_SOURCE_DIR}/audio_decoding.cpp
                                    ${CMAKE_SOURCE_DIR}/engine/audio/audio_reading.cpp
                                    ${CMAKE_SOURCE_DIR}/engine/audio/audio_header_check.cpp
                                    ${CMAKE_SOURCE_DIR}/engine/audio/ogg_pages.cpp)
set_target_properties(audio_decoding_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
target_include_directories(audio_decoding_bench PRIVATE ${CMAKE_SOURCE_DIR}/engine)
target_link_libraries(audio_decoding_bench PRIVATE qw_test_support qw_miniaudio)
