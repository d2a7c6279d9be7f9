# The demo's widescreen scene through both backends, one machine run per
# process and mode.
if(TARGET vantrel_demo_disc)
  get_target_property(_gl_demo_wide_exe guest_demo VANTREL_GUEST_IMAGE)
  add_executable(gpu_gl_demo_wide_tests ${CMAKE_CURRENT_LIST_DIR}/gl_demo_wide_check.cpp)
  vantrel_target_defaults(gpu_gl_demo_wide_tests)
  target_link_libraries(gpu_gl_demo_wide_tests PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,bios_generated>" "$<LINK_LIBRARY:WHOLE_ARCHIVE,demo_generated>"
    vantrel_runtime vantrel_test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(gpu_gl_demo_wide_tests PRIVATE
    VANTREL_BIOS_ALONE_IMAGE="${VANTREL_BIOS_ALONE_IMAGE}" VANTREL_DEMO_ISO="${VANTREL_DEMO_ISO}"
    VANTREL_DEMO_EXE="${_gl_demo_wide_exe}" VANTREL_DEMO_GAME_TOML="${VANTREL_DEMO_GAME_TOML}")
  add_dependencies(gpu_gl_demo_wide_tests vantrel_bios_image vantrel_demo_disc)
  foreach(_mode native stretch)
    add_test(NAME gpu_gl_demo_wide_${_mode} COMMAND gpu_gl_demo_wide_tests)
    set_tests_properties(gpu_gl_demo_wide_${_mode} PROPERTIES
      ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy;PSX_HLE_SCHEDULER=1;VANTREL_WS_MODE=${_mode}"
      TIMEOUT 240)
  endforeach()
endif()
