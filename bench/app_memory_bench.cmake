# The memory benchmark runs the real program on the shell tests' private desktop next to the
# bare web-view window.
if(TARGET app_memory_bench)
  target_include_directories(app_memory_bench PRIVATE "${CMAKE_SOURCE_DIR}/app/shell/tests")
  target_link_libraries(app_memory_bench PRIVATE qw_test_desktop)
  add_dependencies(app_memory_bench bare_webview quenlo-whisper quenlo-whisper-engine-avx2 quenlo-whisper-engine
                   make-synthetic-model)
endif()
