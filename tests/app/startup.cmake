# The start-up tests run the built program as a child process, on our firmware
# and the demo game's disc and configuration from the build tree.
get_target_property(_demo_exe guest_demo VANTREL_GUEST_IMAGE)
string(REGEX REPLACE "\\.exe$" ".nm" _demo_nm "${_demo_exe}")
target_compile_definitions(app_startup_tests PRIVATE VANTREL_EXE="$<TARGET_FILE:vantrel>"
  VANTREL_BIOS_IMAGE="${VANTREL_BIOS_IMAGE}" VANTREL_BIOS_ALONE_IMAGE="${VANTREL_BIOS_ALONE_IMAGE}"
  VANTREL_BIOS_NM="${VANTREL_BIOS_NM}" VANTREL_DEMO_EXE="${_demo_exe}" VANTREL_DEMO_NM="${_demo_nm}"
  VANTREL_DEMO_ISO="${VANTREL_DEMO_ISO}" VANTREL_DEMO_CUE="${VANTREL_DEMO_CUE}" VANTREL_DEMO_GAME_TOML="${VANTREL_DEMO_GAME_TOML}")
add_dependencies(app_startup_tests vantrel vantrel_bios_image)
if(TARGET vantrel_demo_disc)
  add_dependencies(app_startup_tests vantrel_demo_disc)
endif()
# The crash report of a fatal stop is read back as JSON.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(app_startup_tests PRIVATE nlohmann_json::nlohmann_json)
