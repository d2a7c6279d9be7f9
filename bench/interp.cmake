# bench_interp runs the interpreter beside the generated code of the same
# program (the core benchmark's translation of rc_compute, built for the real
# core); the runtime is named again after it for the generated code's calls.
get_target_property(_ib_image guest_rc_compute VANTREL_GUEST_IMAGE)
get_target_property(_ib_entries guest_rc_compute VANTREL_GUEST_ENTRIES)
target_link_libraries(bench_interp PRIVATE rc_compute_core_generated vantrel_runtime vantrel_test_support)
target_compile_definitions(bench_interp PRIVATE RC_ENTRIES="${_ib_entries}" RC_IMAGE="${_ib_image}")
add_dependencies(bench_interp guest_rc_compute)
