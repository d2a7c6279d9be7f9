# The recompiler benchmark's program again, translated a second time and run on
# the real machine core (timing, bus, interrupt checks) instead of the
# recording runtime. Its generated library links no recording runtime, so it
# is built with the inline per-instruction step like the firmware and the game.
get_target_property(_cg_image guest_rc_compute VANTREL_GUEST_IMAGE)
get_target_property(_cg_entries guest_rc_compute VANTREL_GUEST_ENTRIES)
add_custom_target(guest_rc_compute_core DEPENDS guest_rc_compute)
set_target_properties(guest_rc_compute_core PROPERTIES
  VANTREL_GUEST_KIND exe VANTREL_GUEST_IMAGE ${_cg_image}
  VANTREL_GUEST_ENTRIES ${_cg_entries} VANTREL_GUEST_LOAD 0x80010000)
vantrel_guest_recompile(rc_compute_core STEM RcComputeCore)
vantrel_add_bench(bench_core_guest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_guest.cpp
  LIBS rc_compute_core_generated vantrel_runtime vantrel_test_support)
target_compile_definitions(bench_core_guest PRIVATE RC_ENTRIES="${_cg_entries}" RC_IMAGE="${_cg_image}")
add_dependencies(bench_core_guest guest_rc_compute)
