# The start benchmark runs the real program on the shell tests' private desktop and compares it
# with a bare web-view window of its own, built here against GTK and WebKitGTK.
if(TARGET app_start_bench)
  pkg_check_modules(BARE_WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(bare_webview ${CMAKE_CURRENT_SOURCE_DIR}/bare_webview.cpp)
  set_target_properties(bare_webview PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  target_link_libraries(bare_webview PRIVATE PkgConfig::BARE_WEBVIEW)

  target_include_directories(app_start_bench PRIVATE "${CMAKE_SOURCE_DIR}/app/shell/tests")
  target_link_libraries(app_start_bench PRIVATE qw_test_desktop)
  add_dependencies(app_start_bench bare_webview quenlo-whisper quenlo-whisper-engine-avx2 quenlo-whisper-engine
                   make-synthetic-model)
endif()
