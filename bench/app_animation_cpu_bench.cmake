# The animation benchmark runs the real program on the shell tests' private desktop next to the
# bare web-view window with a moving element, and counts the frames the windows show.
if(TARGET app_animation_cpu_bench)
  pkg_check_modules(FRAMES_X11 REQUIRED IMPORTED_TARGET x11 xdamage)
  target_include_directories(app_animation_cpu_bench PRIVATE "${CMAKE_SOURCE_DIR}/app/shell/tests")
  target_link_libraries(app_animation_cpu_bench PRIVATE qw_test_desktop PkgConfig::FRAMES_X11)
  add_dependencies(app_animation_cpu_bench bare_webview quenlo-whisper quenlo-whisper-engine-avx2
                   quenlo-whisper-engine make-synthetic-model)
endif()
