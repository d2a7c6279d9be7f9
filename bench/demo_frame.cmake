# The time to draw one frame of the demo, and the demo's whole run with and
# without its translation tables (demo_text.cpp): both run the demo on the
# real machine, so they link the firmware and the demo's generated code.
get_target_property(_df_exe guest_demo VANTREL_GUEST_IMAGE)
string(REGEX REPLACE "\\.exe$" ".nm" _df_nm "${_df_exe}")
get_filename_component(_df_dir ${VANTREL_DEMO_TRANSLATIONS} DIRECTORY)
get_filename_component(_df_dir ${_df_dir} DIRECTORY)
vantrel_add_bench(bench_demo_frame
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_frame.cpp ${CMAKE_CURRENT_LIST_DIR}/demo_text.cpp
  LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,bios_generated>" "$<LINK_LIBRARY:WHOLE_ARCHIVE,demo_generated>"
       vantrel_runtime vantrel_test_support)
target_compile_definitions(bench_demo_frame PRIVATE
  VANTREL_BIOS_IMAGE="${VANTREL_BIOS_IMAGE}" VANTREL_DEMO_EXE="${_df_exe}" VANTREL_DEMO_NM="${_df_nm}"
  VANTREL_DEMO_DIR="${_df_dir}")
add_dependencies(bench_demo_frame vantrel_bios_image vantrel_demo_translations)
# The whole machine on the demo's ordinary frames: the same links.
vantrel_add_bench(bench_demo_machine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_machine.cpp
  LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,bios_generated>" "$<LINK_LIBRARY:WHOLE_ARCHIVE,demo_generated>"
       vantrel_runtime vantrel_test_support)
target_compile_definitions(bench_demo_machine PRIVATE
  VANTREL_BIOS_IMAGE="${VANTREL_BIOS_IMAGE}" VANTREL_DEMO_EXE="${_df_exe}")
add_dependencies(bench_demo_machine vantrel_bios_image)
