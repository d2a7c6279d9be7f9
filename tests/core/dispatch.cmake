# The dispatcher and function-trace tests run generated code of small guest
# programs; the fail-fast switch is read once, so its "off" setting gets an
# executable and environment of its own.
include(${PROJECT_SOURCE_DIR}/guest/tests/dispatch.cmake)
vantrel_link_dispatch_guests(core_dispatch_tests)
vantrel_link_dispatch_guests(core_fntrace_tests)

vantrel_add_test(core_dispatch_survive_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_survive.cpp
  LIBS vantrel_runtime
  ENV "PSX_FAIL_FAST_UNKNOWN_DISPATCH=0")
vantrel_link_dispatch_guests(core_dispatch_survive_tests)
