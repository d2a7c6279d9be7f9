# The GTE cube test runs the generated code of its own small guest program on
# the real machine core.
include(${PROJECT_SOURCE_DIR}/guest/tests/gte_cube.cmake)
vantrel_link_gte_cube(core_gte_cube_tests)
