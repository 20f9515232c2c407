# The refusal benchmark talks HTTP to the engine program and builds its audio with the engine
# tests' hostile-audio helpers.
target_link_libraries(engine_refusal_bench PRIVATE PkgConfig::HTTPLIB)
target_include_directories(engine_refusal_bench PRIVATE ${PROJECT_SOURCE_DIR}/engine/tests)
