# Guest program of the probe-hook test, built and translated once however
# many folders include this file, with probe points of its own.
if(NOT TARGET probe_rom_generated)
  vantrel_guest_program(probe_rom KIND rom SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe_rom.S)
  vantrel_guest_recompile(probe_rom OPTIONS --probe 0xBFC10000 --probe 0xBFC10004 --probe 0xBFC1000C)
  set_target_properties(guest_probe_rom PROPERTIES
    VANTREL_GENERATED_FULL ${probe_rom_GENERATED_DIR}/probe_rom_full.cpp)
endif()

# vantrel_link_probe_guest(<target>): the program's generated code (whole, so
# its table replaces the runtime's empty stand-in), the paths of its image
# and generated unit as PROBE_ROM_IMAGE and PROBE_ROM_FULL.
function(vantrel_link_probe_guest target)
  get_target_property(_image guest_probe_rom VANTREL_GUEST_IMAGE)
  get_target_property(_full guest_probe_rom VANTREL_GENERATED_FULL)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,probe_rom_generated>")
  target_compile_definitions(${target} PRIVATE PROBE_ROM_IMAGE="${_image}"
    PROBE_ROM_FULL="${_full}")
  add_dependencies(${target} guest_probe_rom)
endfunction()
