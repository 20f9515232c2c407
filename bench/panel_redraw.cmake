# The panel redraw benchmark runs the whole shell in its own process, as the shell's page tests
# do, and borrows their in-process session.
if(TARGET panel_redraw_bench)
  target_link_libraries(panel_redraw_bench PRIVATE qw_shell qw_test_desktop qw_test_window_layout GTest::gtest)
  target_include_directories(panel_redraw_bench PRIVATE "${CMAKE_SOURCE_DIR}/app/shell/tests")
endif()
