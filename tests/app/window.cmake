# The game window under a real X server: the test starts Xvfb itself, runs
# the program's start-up with our firmware and the demo in its window, and
# reads the window back from the server.
find_package(X11 REQUIRED)
vantrel_add_test(app_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_check.cpp
  LIBS vantrel_generated vantrel_runtime X11::X11)
target_compile_definitions(app_window_tests PRIVATE
  VANTREL_BIOS_IMAGE="${VANTREL_BIOS_IMAGE}" VANTREL_DEMO_GAME_TOML="${VANTREL_DEMO_GAME_TOML}"
  VANTREL_EXE="$<TARGET_FILE:vantrel>"
  VANTREL_X_CORE_FONTS="${VANTREL_X_CORE_FONTS}")
add_dependencies(app_window_tests vantrel vantrel_bios_image)
if(TARGET vantrel_demo_disc)
  add_dependencies(app_window_tests vantrel_demo_disc)
endif()
