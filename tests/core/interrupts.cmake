# The interrupt, run-loop, trap and BIOS-hook tests run generated code of one
# small guest program. Switches read once get executables of their own.
include(${PROJECT_SOURCE_DIR}/guest/tests/irq.cmake)
foreach(_t core_interrupts_tests core_psx_fiber_tests core_traps_tests core_bios_hle_tests)
  if(TARGET ${_t})
    vantrel_link_irq_guest(${_t})
  endif()
endforeach()
