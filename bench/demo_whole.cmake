# The whole demo as a user runs it: the program's own start-up, headless, from
# power-on to the demo's exit, with the program's libraries and generated code.
vantrel_add_bench(bench_demo_whole
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_whole.cpp
  LIBS vantrel_generated vantrel_runtime)
target_compile_definitions(bench_demo_whole PRIVATE
  VANTREL_PROGRAM="$<TARGET_FILE:vantrel>" VANTREL_BIOS_IMAGE="${VANTREL_BIOS_IMAGE}"
  VANTREL_DEMO_GAME_TOML="${VANTREL_DEMO_GAME_TOML}")
add_dependencies(bench_demo_whole vantrel vantrel_bios_image vantrel_demo_disc)
