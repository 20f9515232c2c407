# The baseline of the start and memory benchmarks: a bare window with one web view, built here
# against GTK and WebKitGTK.
if(QW_BUILD_APP)
  pkg_check_modules(BARE_WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(bare_webview ${CMAKE_CURRENT_SOURCE_DIR}/bare_webview.cpp)
  set_target_properties(bare_webview PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  target_link_libraries(bare_webview PRIVATE PkgConfig::BARE_WEBVIEW)
endif()
