# Cached overlay libraries for the loader tests, one per variant, and the
# paths the tests copy them from.
function(overlay_fixture_lib name)
  cmake_parse_arguments(ARG "" "" "DEFS" ${ARGN})
  add_library(${name} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/overlay_fixture_lib.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fvisibility=hidden -Wall -Wextra -Werror)
  # Under the sanitizers their runtime lives in the program that loads the
  # library, so the library refers to it without defining it.
  if(NOT (VANTREL_SANITIZE OR VANTREL_FUZZ))
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  target_compile_definitions(${name} PRIVATE ${ARG_DEFS})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
endfunction()
overlay_fixture_lib(ovl_fixture_good)
overlay_fixture_lib(ovl_fixture_second DEFS FIXTURE_ID=0x10)
overlay_fixture_lib(ovl_fixture_badabi DEFS FIXTURE_ABI=11)
overlay_fixture_lib(ovl_fixture_noflush DEFS FIXTURE_NO_FLUSH)

foreach(_t overlay_overlay_loader_tests)
  add_dependencies(${_t} ovl_fixture_good ovl_fixture_second ovl_fixture_badabi ovl_fixture_noflush)
  target_compile_definitions(${_t} PRIVATE
    OVL_FIXTURE_GOOD="$<TARGET_FILE:ovl_fixture_good>"
    OVL_FIXTURE_SECOND="$<TARGET_FILE:ovl_fixture_second>"
    OVL_FIXTURE_BADABI="$<TARGET_FILE:ovl_fixture_badabi>"
    OVL_FIXTURE_NOFLUSH="$<TARGET_FILE:ovl_fixture_noflush>")
endforeach()

# The compile step on the dispatcher's guest game text (its image only: the
# test interprets it and runs what the compile step built from it).
include(${PROJECT_SOURCE_DIR}/guest/tests/dispatch.cmake)
get_target_property(_ovl_game guest_dispatch_game VANTREL_GUEST_IMAGE)
get_target_property(_ovl_game_entries guest_dispatch_game VANTREL_GUEST_ENTRIES)
add_dependencies(overlay_overlay_loader_tests vantrel_overlayc guest_dispatch_game)
target_compile_definitions(overlay_overlay_loader_tests PRIVATE
  OVL_OVERLAYC="$<TARGET_FILE:vantrel_overlayc>"
  OVL_GAME_IMAGE="${_ovl_game}" OVL_GAME_ENTRIES="${_ovl_game_entries}")

# Compiled C with loops, branches into loop heads and data on the code's last
# page, laid out as an overlay at the dispatcher game's address.
if(NOT TARGET guest_ovl_loops)
  vantrel_guest_program(ovl_loops KIND raw LOAD_ADDRESS 0x80101000
    SOURCES ${PROJECT_SOURCE_DIR}/guest/tests/rc_compute.c)
endif()
get_target_property(_ovl_loops guest_ovl_loops VANTREL_GUEST_IMAGE)
get_target_property(_ovl_loops_entries guest_ovl_loops VANTREL_GUEST_ENTRIES)
add_dependencies(overlay_overlay_loader_tests guest_ovl_loops)
target_compile_definitions(overlay_overlay_loader_tests PRIVATE
  OVL_LOOPS_IMAGE="${_ovl_loops}" OVL_LOOPS_ENTRIES="${_ovl_loops_entries}")

# Overlay code for the shadow-diff tests at the cached library's addresses.
if(NOT TARGET guest_ovl_shadow)
  vantrel_guest_program(ovl_shadow KIND raw LOAD_ADDRESS 0x80100000
    SOURCES ${PROJECT_SOURCE_DIR}/guest/tests/ovl_shadow.S)
endif()
get_target_property(_ovl_shadow guest_ovl_shadow VANTREL_GUEST_IMAGE)
add_dependencies(overlay_overlay_loader_tests guest_ovl_shadow)
target_compile_definitions(overlay_overlay_loader_tests PRIVATE OVL_SHADOW_IMAGE="${_ovl_shadow}")
