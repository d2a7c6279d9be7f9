# "PSX_RUNTIME_PERF_DIAG" is read once per process: the performance line
# gets its own.
vantrel_add_test(app_frame_loop_perf_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_loop_perf.cpp
  LIBS vantrel_runtime
  ENV "PSX_RUNTIME_PERF_DIAG=1")
