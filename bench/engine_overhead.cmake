# The engine overhead benchmark talks HTTP to the engine program and reads its JSON answers.
target_link_libraries(engine_overhead_bench PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
