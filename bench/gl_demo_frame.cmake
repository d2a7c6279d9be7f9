# The OpenGL renderer's frame and read-back costs, on the demo's last frame.
get_target_property(_gdf_exe guest_demo VANTREL_GUEST_IMAGE)
string(REGEX REPLACE "\\.exe$" ".nm" _gdf_nm "${_gdf_exe}")
vantrel_add_bench(bench_gl_demo_frame
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_demo_frame.cpp
  LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,bios_generated>" "$<LINK_LIBRARY:WHOLE_ARCHIVE,demo_generated>"
       vantrel_runtime vantrel_test_support)
target_compile_definitions(bench_gl_demo_frame PRIVATE
  VANTREL_BIOS_IMAGE="${VANTREL_BIOS_IMAGE}" VANTREL_DEMO_EXE="${_gdf_exe}" VANTREL_DEMO_NM="${_gdf_nm}")
add_dependencies(bench_gl_demo_frame vantrel_bios_image)
