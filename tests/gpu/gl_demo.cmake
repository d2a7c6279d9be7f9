# The demo's frames through both backends: one machine run per process, with
# the generated firmware and demo linked whole.
if(TARGET vantrel_demo_disc)
  get_target_property(_gl_demo_exe guest_demo VANTREL_GUEST_IMAGE)
  function(vantrel_gl_demo_test name source)
    add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
    vantrel_target_defaults(${name})
    target_link_libraries(${name} PRIVATE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,bios_generated>" "$<LINK_LIBRARY:WHOLE_ARCHIVE,demo_generated>"
      vantrel_runtime vantrel_test_support GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
      VANTREL_BIOS_IMAGE="${VANTREL_BIOS_IMAGE}" VANTREL_BIOS_ALONE_IMAGE="${VANTREL_BIOS_ALONE_IMAGE}"
      VANTREL_DEMO_ISO="${VANTREL_DEMO_ISO}" VANTREL_DEMO_EXE="${_gl_demo_exe}"
      VANTREL_DEMO_GAME_TOML="${VANTREL_DEMO_GAME_TOML}")
    add_dependencies(${name} vantrel_bios_image vantrel_demo_disc)
  endfunction()

  vantrel_gl_demo_test(gpu_gl_demo_tests gl_demo_check.cpp)
  add_test(NAME gpu_gl_demo COMMAND gpu_gl_demo_tests)
  set_tests_properties(gpu_gl_demo PROPERTIES
    ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy;PSX_HLE_SCHEDULER=1" TIMEOUT 180)

  # The widescreen scene, once per mode.
  vantrel_gl_demo_test(gpu_gl_demo_wide_tests gl_demo_wide_check.cpp)
  foreach(_mode native stretch)
    add_test(NAME gpu_gl_demo_wide_${_mode} COMMAND gpu_gl_demo_wide_tests)
    set_tests_properties(gpu_gl_demo_wide_${_mode} PROPERTIES
      ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy;PSX_HLE_SCHEDULER=1;VANTREL_WS_MODE=${_mode}"
      TIMEOUT 240)
  endforeach()
endif()
