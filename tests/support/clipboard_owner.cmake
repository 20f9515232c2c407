# qw-test-clipboard-owner: a program that owns the clipboard with chosen targets (or never answers).
if(QW_BUILD_APP AND QW_BUILD_TESTS)
  pkg_check_modules(QW_CLIPBOARD_OWNER_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 x11)
  add_executable(qw-test-clipboard-owner "${CMAKE_CURRENT_LIST_DIR}/clipboard_owner.cpp")
  target_link_libraries(qw-test-clipboard-owner PRIVATE PkgConfig::QW_CLIPBOARD_OWNER_DEPS)
endif()
