# The demo's run with and without its translation tables: links the firmware
# and the demo's generated code, and reads the table the build writes.
get_target_property(_dt_exe guest_demo VANTREL_GUEST_IMAGE)
get_filename_component(_dt_dir ${VANTREL_DEMO_TRANSLATIONS} DIRECTORY)
get_filename_component(_dt_dir ${_dt_dir} DIRECTORY)
vantrel_add_bench(bench_demo_text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_text.cpp
  LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,bios_generated>" "$<LINK_LIBRARY:WHOLE_ARCHIVE,demo_generated>"
       vantrel_runtime vantrel_test_support)
target_compile_definitions(bench_demo_text PRIVATE
  VANTREL_BIOS_IMAGE="${VANTREL_BIOS_IMAGE}" VANTREL_DEMO_EXE="${_dt_exe}" VANTREL_DEMO_DIR="${_dt_dir}")
add_dependencies(bench_demo_text vantrel_bios_image vantrel_demo_translations)
