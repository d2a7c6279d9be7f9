# Guest program of the GTE cube test, built and translated once however many
# folders include this file.
if(NOT TARGET gte_cube_generated)
  vantrel_guest_program(gte_cube KIND raw LOAD_ADDRESS 0x80100000
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gte_cube.S)
  vantrel_guest_recompile(gte_cube)
endif()

# vantrel_link_gte_cube(<target>): the program's generated code (whole, so its
# game table replaces the runtime's empty stand-in) and the paths of its image
# and entry list as GTE_CUBE_IMAGE and GTE_CUBE_ENTRIES.
function(vantrel_link_gte_cube target)
  get_target_property(_image guest_gte_cube VANTREL_GUEST_IMAGE)
  get_target_property(_entries guest_gte_cube VANTREL_GUEST_ENTRIES)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,gte_cube_generated>")
  target_compile_definitions(${target} PRIVATE GTE_CUBE_IMAGE="${_image}" GTE_CUBE_ENTRIES="${_entries}")
  add_dependencies(${target} guest_gte_cube)
endfunction()
