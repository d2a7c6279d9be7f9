# The demo's frames through both backends: one machine run per process, with
# the generated firmware and demo linked whole.
if(TARGET vantrel_demo_disc)
  get_target_property(_gl_demo_exe guest_demo VANTREL_GUEST_IMAGE)
  add_executable(gpu_gl_demo_tests ${CMAKE_CURRENT_LIST_DIR}/gl_demo_check.cpp)
  vantrel_target_defaults(gpu_gl_demo_tests)
  target_link_libraries(gpu_gl_demo_tests PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,bios_generated>" "$<LINK_LIBRARY:WHOLE_ARCHIVE,demo_generated>"
    vantrel_runtime vantrel_test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(gpu_gl_demo_tests PRIVATE
    VANTREL_BIOS_IMAGE="${VANTREL_BIOS_IMAGE}" VANTREL_DEMO_ISO="${VANTREL_DEMO_ISO}"
    VANTREL_DEMO_EXE="${_gl_demo_exe}")
  add_dependencies(gpu_gl_demo_tests vantrel_bios_image vantrel_demo_disc)
  add_test(NAME gpu_gl_demo COMMAND gpu_gl_demo_tests)
  set_tests_properties(gpu_gl_demo PROPERTIES
    ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy;PSX_HLE_SCHEDULER=1" TIMEOUT 180)
endif()
