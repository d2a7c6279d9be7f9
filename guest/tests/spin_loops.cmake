# Guest programs of the polling-loop skip tests: one source at -O2 and -O0,
# built and translated once however many folders include this file.
if(NOT TARGET spin_loops_o2_generated)
  vantrel_guest_program(spin_loops_o2 KIND raw LOAD_ADDRESS 0x80100000
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/spin_loops.c)
  vantrel_guest_recompile(spin_loops_o2 STEM SpinLoopsO2)
  vantrel_guest_program(spin_loops_o0 KIND raw LOAD_ADDRESS 0x80100000
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/spin_loops.c CFLAGS -O0)
  vantrel_guest_recompile(spin_loops_o0 STEM SpinLoopsO0)
endif()
