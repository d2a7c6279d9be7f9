# A caller and callees for compiled code calling compiled code, in low RAM
# where live compiled candidates run without a shadow diff.
if(NOT TARGET guest_sljit_calls)
  vantrel_guest_program(sljit_calls KIND raw LOAD_ADDRESS 0x8000F000
    SOURCES ${PROJECT_SOURCE_DIR}/guest/tests/sljit_calls.S)
endif()
get_target_property(_sljit_calls guest_sljit_calls VANTREL_GUEST_IMAGE)
get_target_property(_sljit_calls_entries guest_sljit_calls VANTREL_GUEST_ENTRIES)
add_dependencies(overlay_overlay_loader_sljit_tests guest_sljit_calls)
target_compile_definitions(overlay_overlay_loader_sljit_tests PRIVATE
  SLJIT_CALLS_IMAGE="${_sljit_calls}" SLJIT_CALLS_ENTRIES="${_sljit_calls_entries}")
