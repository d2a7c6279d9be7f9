# bench_demo_overlay: the demo's overlay image and the compile step it runs.
get_target_property(_bench_overlay_bin guest_demo_overlay VANTREL_GUEST_IMAGE)
target_link_libraries(bench_demo_overlay PRIVATE vantrel_test_support)
add_dependencies(bench_demo_overlay guest_demo_overlay vantrel_overlayc)
target_compile_definitions(bench_demo_overlay PRIVATE VANTREL_DEMO_OVERLAY="${_bench_overlay_bin}"
  VANTREL_OVERLAYC="$<TARGET_FILE:vantrel_overlayc>")
