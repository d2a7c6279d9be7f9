# The bus and timing integration test runs the generated code of its own small
# guest program on the real machine core.
include(${PROJECT_SOURCE_DIR}/guest/tests/core_guest.cmake)
vantrel_link_core_guest(core_core_guest_tests)
