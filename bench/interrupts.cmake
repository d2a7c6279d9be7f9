# The handler benchmarks run generated code of the interrupt tests' guest program.
include(${PROJECT_SOURCE_DIR}/guest/tests/irq.cmake)
vantrel_link_irq_guest(bench_interrupts)
target_link_libraries(bench_interrupts PRIVATE vantrel_test_support)
