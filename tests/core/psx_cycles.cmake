# Switches read once per process get an executable with its own environment.
vantrel_add_test(core_psx_cycles_switches_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/psx_cycles_switches.cpp
  LIBS vantrel_runtime
  ENV "PSX_LOAD_DELAY=0;PSX_MMIO_WAIT=0;PSX_ICACHE=0;PSX_POLL_PROOF=3;PSX_IDLE_SKIP=yes")
