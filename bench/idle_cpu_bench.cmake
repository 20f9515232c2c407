# The idle benchmark runs the real program on the shell tests' private desktop.
if(TARGET idle_cpu_bench)
  target_include_directories(idle_cpu_bench PRIVATE "${CMAKE_SOURCE_DIR}/app/shell/tests")
  target_link_libraries(idle_cpu_bench PRIVATE qw_test_desktop)
  add_dependencies(idle_cpu_bench quenlo-whisper quenlo-whisper-engine-avx2 quenlo-whisper-engine make-synthetic-model)
endif()
