# bench_sljit borrows the tests' random leaves and machine set-up.
target_link_libraries(bench_sljit PRIVATE vantrel_test_support)
