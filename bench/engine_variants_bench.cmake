# The engine variants benchmark talks to the engine programs over HTTP and needs them built.
target_link_libraries(engine_variants_bench PRIVATE PkgConfig::HTTPLIB)
add_dependencies(engine_variants_bench quenlo-whisper-engine-avx2 quenlo-whisper-engine make-synthetic-model)
target_link_libraries(engine_variants_bench PRIVATE nlohmann_json::nlohmann_json)
