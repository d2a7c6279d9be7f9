# Guest programs of the dispatcher's tests and benchmark, built and translated
# once however many folders include this file.
if(NOT TARGET dispatch_rom_generated)
  vantrel_guest_program(dispatch_rom KIND rom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_rom.S)
  vantrel_guest_recompile(dispatch_rom)
  vantrel_guest_program(dispatch_game KIND raw LOAD_ADDRESS 0x80101000
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_game.S)
  vantrel_guest_recompile(dispatch_game)
endif()

# vantrel_link_dispatch_guests(<target>): the generated code of both programs
# (whole, so its tables replace the runtime's empty stand-ins) and the paths of
# their images and symbol lists as DISPATCH_ROM_IMAGE, DISPATCH_GAME_IMAGE,
# DISPATCH_ROM_ENTRIES and DISPATCH_GAME_ENTRIES.
function(vantrel_link_dispatch_guests target)
  get_target_property(_rom guest_dispatch_rom VANTREL_GUEST_IMAGE)
  get_target_property(_game guest_dispatch_game VANTREL_GUEST_IMAGE)
  get_target_property(_rom_entries guest_dispatch_rom VANTREL_GUEST_ENTRIES)
  get_target_property(_game_entries guest_dispatch_game VANTREL_GUEST_ENTRIES)
  target_link_libraries(${target} PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,dispatch_rom_generated>"
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,dispatch_game_generated>")
  target_compile_definitions(${target} PRIVATE
    DISPATCH_ROM_IMAGE="${_rom}" DISPATCH_GAME_IMAGE="${_game}"
    DISPATCH_ROM_ENTRIES="${_rom_entries}" DISPATCH_GAME_ENTRIES="${_game_entries}")
endfunction()
