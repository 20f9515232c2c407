# qw-test-entry-window: the focused application of the end-to-end dictation tests.
if(QW_BUILD_APP AND QW_BUILD_TESTS)
  pkg_check_modules(QW_ENTRY_WINDOW_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(qw-test-entry-window "${CMAKE_CURRENT_LIST_DIR}/entry_window.cpp")
  target_link_libraries(qw-test-entry-window PRIVATE PkgConfig::QW_ENTRY_WINDOW_GTK)
endif()
