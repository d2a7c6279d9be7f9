# The random-word run of the GPU: not a CTest entry. Configure a build with
# the sanitizers and this switch to use it (see the README).
option(VANTREL_GPU_FUZZ "Build gpu_word_fuzz, a random GP0/GP1 word run (not part of CTest)" OFF)
if(VANTREL_GPU_FUZZ)
  add_executable(gpu_word_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/gpu_word_fuzz.cpp)
  vantrel_target_defaults(gpu_word_fuzz)
  target_link_libraries(gpu_word_fuzz PRIVATE vantrel_runtime vantrel_test_support)
endif()
