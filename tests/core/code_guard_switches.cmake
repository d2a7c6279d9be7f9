# The code guard's switches are read once per process: each setting gets its
# own executable, run as one CTest entry with its environment.
foreach(_case force_interp shellwin)
  set(_name core_code_guard_${_case}_tests)
  add_executable(${_name} ${CMAKE_CURRENT_LIST_DIR}/code_guard_${_case}.cpp)
  vantrel_target_defaults(${_name})
  target_link_libraries(${_name} PRIVATE vantrel_runtime vantrel_test_support GTest::gtest GTest::gtest_main)
  add_test(NAME ${_name} COMMAND ${_name})
endforeach()
set_tests_properties(core_code_guard_force_interp_tests PROPERTIES
  ENVIRONMENT "PSX_FORCE_INTERP=1")
set_tests_properties(core_code_guard_shellwin_tests PROPERTIES
  ENVIRONMENT "PSX_SHELLWIN_INTERP=1;PSX_KERNEL_BLESS=0")
