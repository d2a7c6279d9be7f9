# The launcher under a real X server (Xvfb with Mesa): its own loop driven
# through XTest clicks in this process, and the built program with --launcher.
find_package(X11 REQUIRED)
list(APPEND VANTREL_SERIAL_TESTS launcher_window_tests)
vantrel_add_test(launcher_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_window_check.cpp
  LIBS vantrel_runtime X11::X11)
target_compile_definitions(launcher_window_tests PRIVATE
  VANTREL_BIOS_IMAGE="${VANTREL_BIOS_IMAGE}" VANTREL_DEMO_GAME_TOML="${VANTREL_DEMO_GAME_TOML}"
  VANTREL_DEMO_ISO="${VANTREL_DEMO_ISO}" VANTREL_EXE="$<TARGET_FILE:vantrel>"
  VANTREL_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
  VANTREL_X_CORE_FONTS="${VANTREL_X_CORE_FONTS}")
add_dependencies(launcher_window_tests vantrel vantrel_bios_image)
if(TARGET vantrel_demo_disc)
  add_dependencies(launcher_window_tests vantrel_demo_disc)
endif()
