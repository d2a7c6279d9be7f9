# "PSX_FRAME_BLEND" is read once per process: the blend gets its own.
vantrel_add_test(app_present_blend_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_blend.cpp
  LIBS vantrel_runtime
  ENV "PSX_FRAME_BLEND=1")
