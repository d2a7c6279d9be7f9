# The interpreter loop and the call hand-off on the dispatcher's machine, with
# the self-patching game text in place of the dispatcher's own.
include(${PROJECT_SOURCE_DIR}/guest/tests/dispatch.cmake)
include(${PROJECT_SOURCE_DIR}/guest/tests/smc.cmake)
get_target_property(_loop_rom guest_dispatch_rom VANTREL_GUEST_IMAGE)
get_target_property(_loop_rom_entries guest_dispatch_rom VANTREL_GUEST_ENTRIES)
get_target_property(_loop_game guest_smc_game VANTREL_GUEST_IMAGE)
get_target_property(_loop_game_entries guest_smc_game VANTREL_GUEST_ENTRIES)
# The lockstep checker, the slices in game text and the logs use the same machine.
foreach(_t overlay_dirty_ram_loop_tests overlay_dirty_ram_lockstep_tests)
  target_link_libraries(${_t} PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,dispatch_rom_generated>"
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,smc_game_generated>")
  target_compile_definitions(${_t} PRIVATE
    DISPATCH_ROM_IMAGE="${_loop_rom}" DISPATCH_GAME_IMAGE="${_loop_game}"
    DISPATCH_ROM_ENTRIES="${_loop_rom_entries}" DISPATCH_GAME_ENTRIES="${_loop_game_entries}")
endforeach()
# The checker's and the probe's reports are read back as JSON.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(overlay_dirty_ram_lockstep_tests PRIVATE nlohmann_json::nlohmann_json)
target_link_libraries(overlay_dirty_ram_xprobe_tests PRIVATE nlohmann_json::nlohmann_json)
