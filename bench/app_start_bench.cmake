# The start benchmark runs the real program on the shell tests' private desktop and compares it
# with the bare web-view window; it watches both come up on the X server.
if(TARGET app_start_bench)
  pkg_check_modules(START_X11 REQUIRED IMPORTED_TARGET x11)
  target_include_directories(app_start_bench PRIVATE "${CMAKE_SOURCE_DIR}/app/shell/tests")
  target_link_libraries(app_start_bench PRIVATE qw_test_desktop PkgConfig::START_X11)
  add_dependencies(app_start_bench bare_webview quenlo-whisper quenlo-whisper-engine-avx2 quenlo-whisper-engine
                   make-synthetic-model)
endif()
# The probe the start benchmark preloads into both programs to see the steps of their start.
if(TARGET app_start_bench)
  pkg_check_modules(START_PROBE REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_library(start_steps_probe MODULE ${CMAKE_CURRENT_SOURCE_DIR}/start_steps_probe.cpp)
  set_target_properties(start_steps_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  target_link_libraries(start_steps_probe PRIVATE PkgConfig::START_PROBE ${CMAKE_DL_LIBS})
  add_dependencies(app_start_bench start_steps_probe)
endif()
