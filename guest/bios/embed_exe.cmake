# cmake -DROM=<firmware> -DEXE=<PS-X EXE> -DOUT=<image> -P embed_exe.cmake
# Places the executable into a copy of the firmware at the ROM offset where the
# boot looks for a game (0x48000, at most 0x38000 bytes), keeping the image at
# exactly 512 KiB. The result is written beside OUT and renamed over it.
set(_offset 294912)   # 0x48000
set(_max 229376)      # 0x38000
set(_rom_size 524288)
file(SIZE "${ROM}" _rom)
if(NOT _rom EQUAL _rom_size)
  message(FATAL_ERROR "${ROM}: a firmware image must be ${_rom_size} bytes, this one has ${_rom}")
endif()
file(SIZE "${EXE}" _exe)
if(_exe GREATER _max)
  message(FATAL_ERROR "${EXE}: ${_exe} bytes do not fit the ${_max} bytes the firmware keeps for a game")
endif()
get_filename_component(_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
set(_tmp "${OUT}.tmp")
file(COPY_FILE "${ROM}" "${_tmp}")
execute_process(COMMAND dd "if=${EXE}" "of=${_tmp}" bs=2048 seek=144 conv=notrunc status=none
                RESULT_VARIABLE _rc)
file(SIZE "${_tmp}" _out)
if(NOT _rc EQUAL 0 OR NOT _out EQUAL _rom_size)
  file(REMOVE "${_tmp}")
  message(FATAL_ERROR "cannot place ${EXE} into ${OUT}")
endif()
file(RENAME "${_tmp}" "${OUT}")
