# "VANTREL_AUDIO_LEGACY" is read once per process: the legacy pump gets its own.
vantrel_add_test(app_audio_pump_legacy_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_pump_legacy.cpp
  LIBS vantrel_runtime
  ENV "VANTREL_AUDIO_LEGACY=1")
