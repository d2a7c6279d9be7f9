# The dispatch benchmark runs generated code of the dispatcher's guest program.
include(${PROJECT_SOURCE_DIR}/guest/tests/dispatch.cmake)
vantrel_link_dispatch_guests(bench_dispatch)
target_link_libraries(bench_dispatch PRIVATE vantrel_test_support)
