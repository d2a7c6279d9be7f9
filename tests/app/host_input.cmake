# "PSX_DEV_INPUT" is read once per process, so its "off" setting gets an
# executable and environment of its own.
vantrel_add_test(app_host_input_no_merge_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_input_no_merge.cpp
  LIBS vantrel_runtime
  ENV "PSX_DEV_INPUT=0")
