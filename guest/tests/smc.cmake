# The self-patching game text of the runtime-loaded-code tests, built and
# translated once however many folders include this file.
if(NOT TARGET smc_game_generated)
  vantrel_guest_program(smc_game KIND raw LOAD_ADDRESS 0x80101000
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/smc_game.S)
  vantrel_guest_recompile(smc_game)
endif()
