# A real PS-X EXE, built from tests/config/tiny_exe.S with the guest tool
# chain, read by the header parser and the game configuration loader.
if(COMMAND vantrel_guest_program AND TARGET vantrel_psxexe)
  # Linked at the KUSEG form of the usual load address: the parser must read
  # the header's addresses as the same RAM in KSEG0.
  vantrel_guest_program(config_tiny_exe SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tiny_exe.S KIND exe
                        LOAD_ADDRESS 0x00010000)
  vantrel_add_test(config_real_exe_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/real_exe_check.cpp
                   LIBS vantrel_runtime)
  target_compile_definitions(config_real_exe_tests PRIVATE VANTREL_TINY_EXE="${config_tiny_exe_IMAGE}")
  add_dependencies(config_real_exe_tests guest_config_tiny_exe)
endif()
