# Guest program of the bus and timing integration test, built and translated
# once however many folders include this file.
if(NOT TARGET core_guest_generated)
  vantrel_guest_program(core_guest KIND raw LOAD_ADDRESS 0x80100000
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_guest.S)
  vantrel_guest_recompile(core_guest)
endif()

# vantrel_link_core_guest(<target>): the program's generated code (whole, so
# its game table replaces the runtime's empty stand-in) and the paths of its
# image and entry list as CORE_GUEST_IMAGE and CORE_GUEST_ENTRIES.
function(vantrel_link_core_guest target)
  get_target_property(_image guest_core_guest VANTREL_GUEST_IMAGE)
  get_target_property(_entries guest_core_guest VANTREL_GUEST_ENTRIES)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,core_guest_generated>")
  target_compile_definitions(${target} PRIVATE CORE_GUEST_IMAGE="${_image}" CORE_GUEST_ENTRIES="${_entries}")
  add_dependencies(${target} guest_core_guest)
endfunction()
