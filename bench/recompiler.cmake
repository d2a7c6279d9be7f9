# Generated code on the recording runtime: not linked with the real core.
get_target_property(_rc_entries guest_rc_compute VANTREL_GUEST_ENTRIES)
get_target_property(_rc_image guest_rc_compute VANTREL_GUEST_IMAGE)
vantrel_add_bench(bench_recompiler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recompiler_guest.cpp
  LIBS rc_compute_generated vantrel_recording_runtime vantrel_test_support)
target_compile_definitions(bench_recompiler PRIVATE RC_ENTRIES="${_rc_entries}" RC_IMAGE="${_rc_image}")
add_dependencies(bench_recompiler guest_rc_compute)

# Translation speed of the recompiler itself.
vantrel_add_bench(bench_recompiler_translate
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recompiler_translate.cpp
  LIBS vantrel_recompiler_core vantrel_test_support)
