# The interpreter tests compare with unicorn and read guest programs: the
# compiled C kernels and the core's checksum program (its image only; the
# interpreter needs no generated code).
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
include(${PROJECT_SOURCE_DIR}/guest/tests/core_guest.cmake)

function(vantrel_interp_guest_paths target)
  get_target_property(_rc_image guest_rc_compute VANTREL_GUEST_IMAGE)
  get_target_property(_rc_entries guest_rc_compute VANTREL_GUEST_ENTRIES)
  get_target_property(_cg_image guest_core_guest VANTREL_GUEST_IMAGE)
  get_target_property(_cg_entries guest_core_guest VANTREL_GUEST_ENTRIES)
  target_compile_definitions(${target} PRIVATE RC_COMPUTE_IMAGE="${_rc_image}" RC_COMPUTE_ENTRIES="${_rc_entries}"
    CORE_GUEST_IMAGE="${_cg_image}" CORE_GUEST_ENTRIES="${_cg_entries}")
  add_dependencies(${target} guest_rc_compute guest_core_guest)
endfunction()

target_link_libraries(overlay_dirty_ram_exec_tests PRIVATE PkgConfig::UNICORN)
vantrel_interp_guest_paths(overlay_dirty_ram_exec_tests)

# The same programs through their generated code: its game table replaces the
# runtime's empty stand-in.
target_link_libraries(overlay_dirty_ram_exec_compiled_tests PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,rc_compute_generated>")
vantrel_interp_guest_paths(overlay_dirty_ram_exec_compiled_tests)
