# The forced-2D switch, read once per process.
vantrel_add_test(gpu_ws_force2d_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_ws_force2d.cpp
  LIBS vantrel_runtime ENV PSX_WS_FORCE_2D=1)
