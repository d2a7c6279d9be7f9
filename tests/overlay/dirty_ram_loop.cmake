# The interpreter loop and the call hand-off on the dispatcher's machine, with
# the self-patching game text in place of the dispatcher's own.
include(${PROJECT_SOURCE_DIR}/guest/tests/dispatch.cmake)
include(${PROJECT_SOURCE_DIR}/guest/tests/smc.cmake)
get_target_property(_loop_rom guest_dispatch_rom VANTREL_GUEST_IMAGE)
get_target_property(_loop_rom_entries guest_dispatch_rom VANTREL_GUEST_ENTRIES)
get_target_property(_loop_game guest_smc_game VANTREL_GUEST_IMAGE)
get_target_property(_loop_game_entries guest_smc_game VANTREL_GUEST_ENTRIES)
target_link_libraries(overlay_dirty_ram_loop_tests PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,dispatch_rom_generated>"
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,smc_game_generated>")
target_compile_definitions(overlay_dirty_ram_loop_tests PRIVATE
  DISPATCH_ROM_IMAGE="${_loop_rom}" DISPATCH_GAME_IMAGE="${_loop_game}"
  DISPATCH_ROM_ENTRIES="${_loop_rom_entries}" DISPATCH_GAME_ENTRIES="${_loop_game_entries}")
