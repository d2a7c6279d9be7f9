# The cull detection test reads MIPS words assembled by the guest toolchain.
if(NOT TARGET guest_ws_sites)
  vantrel_guest_program(ws_sites KIND raw LOAD_ADDRESS 0x80100000
    SOURCES ${PROJECT_SOURCE_DIR}/guest/tests/ws_sites.S)
endif()
get_target_property(_ws_sites_image guest_ws_sites VANTREL_GUEST_IMAGE)
target_compile_definitions(gpu_gpu_ws_sites_tests PRIVATE
  WS_SITES_IMAGE="${_ws_sites_image}" WS_SITES_NM="${ws_sites_NM}")
add_dependencies(gpu_gpu_ws_sites_tests guest_ws_sites)
