# The dirty-RAM dispatch tests run the generated code of the dispatcher's guest
# programs (a tiny game text at 0x80101000).
include(${PROJECT_SOURCE_DIR}/guest/tests/dispatch.cmake)
vantrel_link_dispatch_guests(overlay_dirty_ram_tests)
