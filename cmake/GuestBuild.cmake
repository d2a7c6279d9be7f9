# Guest builds: MIPS programs compiled with Debian's mipsel cross compiler,
# wrapped as a PS-X EXE or a 512 KiB ROM image, and translated into C++ units
# by our recompiler stand-in. Everything lands in the build tree.
#
#   vantrel_guest_program(<name> SOURCES <files...> [KIND exe|rom|raw]
#                         [LOAD_ADDRESS <addr>] [LINKER_SCRIPT <file>]
#                         [CFLAGS <flags...>])
#     Builds <name>.elf, .bin, .nm and .entries, plus <name>.exe (KIND exe,
#     the default) or <name>.rom (KIND rom) in <binary dir>/guest_<name>/.
#     Sets <name>_IMAGE, <name>_ENTRIES, <name>_ELF, <name>_NM and
#     <name>_GUEST_DIR in the caller's scope; the custom target
#     guest_<name> builds them all.
#
#   vantrel_guest_recompile(<name> [STEM <stem>] [BIOS_CONFIG <file>]
#                           [OPTIONS <recompiler args...>])
#     Runs the recompiler over the image of vantrel_guest_program(<name>)
#     (BIOS mode for a ROM, game mode for an EXE, raw mode for KIND raw) and
#     builds the static library <name>_generated from <stem>_full.cpp and
#     <stem>_dispatch.cpp. Sets <name>_GENERATED_DIR in the caller's scope.
#     With BIOS_CONFIG (a ROM only) the recompiler takes everything from that
#     BIOS configuration file, which must name the ROM image and entry list
#     and, as out_dir and out_stem, <binary dir>/generated_<name> and <stem>.
#     The library is compiled with VANTREL_INLINE_STEP (inline step and
#     interrupt check) unless a target links it with the recording runtime.
#
# Run as a script (cmake -DNM_FILE=.. -DOUT=.. -P GuestBuild.cmake) it turns
# `nm` output into the recompiler's entry list: global text symbols, and local
# ones that carry a size (C functions; assembly labels have none).

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS "${NM_FILE}" _lines)
  set(_out "# function entry points, derived from ${NM_FILE}\n")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "[ \t]+" ";" _tok "${_line}")
    list(LENGTH _tok _n)
    if(_n EQUAL 4)
      list(GET _tok 0 _addr)
      list(GET _tok 2 _type)
      list(GET _tok 3 _sym)
      set(_sized TRUE)
    elseif(_n EQUAL 3)
      list(GET _tok 0 _addr)
      list(GET _tok 1 _type)
      list(GET _tok 2 _sym)
      set(_sized FALSE)
    else()
      continue()
    endif()
    # A 64-bit nm prints 32-bit addresses sign-extended to 16 digits.
    string(LENGTH "${_addr}" _len)
    if(_len EQUAL 16)
      string(SUBSTRING "${_addr}" 8 8 _addr)
    endif()
    if(_type STREQUAL "T" OR (_type STREQUAL "t" AND _sized))
      string(APPEND _out "${_addr} ${_sym}\n")
    endif()
  endforeach()
  file(WRITE "${OUT}.tmp" "${_out}")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

set(VANTREL_GUEST_CC mipsel-linux-gnu-gcc CACHE STRING "Cross compiler for guest programs")
set(VANTREL_GUEST_NM mipsel-linux-gnu-nm CACHE STRING "nm for guest programs")
set(VANTREL_GUEST_OBJCOPY mipsel-linux-gnu-objcopy CACHE STRING "objcopy for guest programs")
set(VANTREL_GUEST_FLAGS
    -march=r3000 -mfp32 -msoft-float -mno-abicalls -fno-pic -G0 -nostdlib -ffreestanding
    -fno-builtin -fno-stack-protector -O2 -Wall)
set(_vantrel_guest_build_script ${CMAKE_CURRENT_LIST_FILE})
set(_vantrel_guest_ld_dir ${CMAKE_CURRENT_LIST_DIR}/../tools/guest_ld)

function(vantrel_guest_program name)
  cmake_parse_arguments(ARG "" "KIND;LOAD_ADDRESS;LINKER_SCRIPT" "SOURCES;CFLAGS" ${ARGN})
  if(NOT ARG_KIND)
    set(ARG_KIND exe)
  endif()
  if(NOT ARG_LOAD_ADDRESS)
    set(ARG_LOAD_ADDRESS 0x80010000)
  endif()
  if(NOT ARG_LINKER_SCRIPT)
    if(ARG_KIND STREQUAL "rom")
      set(ARG_LINKER_SCRIPT ${_vantrel_guest_ld_dir}/psx_rom.ld)
    else()
      set(ARG_LINKER_SCRIPT ${_vantrel_guest_ld_dir}/psx_exe.ld)
    endif()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/guest_${name})
  file(MAKE_DIRECTORY ${dir})

  set(objects)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME)
    set(obj ${dir}/${base}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${VANTREL_GUEST_CC} ${VANTREL_GUEST_FLAGS} ${ARG_CFLAGS} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Guest compile ${name}: ${base}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()

  set(elf ${dir}/${name}.elf)
  set(bin ${dir}/${name}.bin)
  set(nm ${dir}/${name}.nm)
  set(entries ${dir}/${name}.entries)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${VANTREL_GUEST_CC} ${VANTREL_GUEST_FLAGS} -static -Wl,--build-id=none
            -Wl,--defsym=PSX_LOAD_ADDRESS=${ARG_LOAD_ADDRESS} -T ${ARG_LINKER_SCRIPT} ${objects} -o ${elf}
    DEPENDS ${objects} ${ARG_LINKER_SCRIPT}
    COMMENT "Guest link ${name}"
    VERBATIM)
  add_custom_command(OUTPUT ${bin} ${nm} ${entries}
    COMMAND ${VANTREL_GUEST_OBJCOPY} -O binary ${elf} ${bin}
    COMMAND ${VANTREL_GUEST_NM} -S -n --defined-only ${elf} > ${nm}
    COMMAND ${CMAKE_COMMAND} -DNM_FILE=${nm} -DOUT=${entries} -P ${_vantrel_guest_build_script}
    DEPENDS ${elf} ${_vantrel_guest_build_script}
    COMMENT "Guest image ${name}"
    VERBATIM)

  if(ARG_KIND STREQUAL "exe")
    set(image ${dir}/${name}.exe)
    add_custom_command(OUTPUT ${image}
      COMMAND vantrel_psxexe --bin ${bin} --nm ${nm} --load ${ARG_LOAD_ADDRESS} --out ${image}
      DEPENDS ${bin} ${nm} vantrel_psxexe
      COMMENT "Guest PS-X EXE ${name}"
      VERBATIM)
  elseif(ARG_KIND STREQUAL "rom")
    set(image ${dir}/${name}.rom)
    add_custom_command(OUTPUT ${image}
      COMMAND ${CMAKE_COMMAND} -E copy ${bin} ${image}
      DEPENDS ${bin}
      VERBATIM)
  else()
    set(image ${bin})
  endif()
  add_custom_target(guest_${name} DEPENDS ${image} ${entries})
  set_target_properties(guest_${name} PROPERTIES
    VANTREL_GUEST_KIND ${ARG_KIND} VANTREL_GUEST_IMAGE ${image}
    VANTREL_GUEST_ENTRIES ${entries} VANTREL_GUEST_LOAD ${ARG_LOAD_ADDRESS})
  set(${name}_IMAGE ${image} PARENT_SCOPE)
  set(${name}_ENTRIES ${entries} PARENT_SCOPE)
  set(${name}_ELF ${elf} PARENT_SCOPE)
  set(${name}_NM ${nm} PARENT_SCOPE)
  set(${name}_GUEST_DIR ${dir} PARENT_SCOPE)
endfunction()

function(vantrel_guest_recompile name)
  cmake_parse_arguments(ARG "" "STEM;BIOS_CONFIG" "OPTIONS" ${ARGN})
  if(NOT ARG_STEM)
    set(ARG_STEM ${name})
  endif()
  get_target_property(kind guest_${name} VANTREL_GUEST_KIND)
  get_target_property(image guest_${name} VANTREL_GUEST_IMAGE)
  get_target_property(entries guest_${name} VANTREL_GUEST_ENTRIES)
  get_target_property(load guest_${name} VANTREL_GUEST_LOAD)
  if(kind STREQUAL "rom")
    set(mode --bios ${image})
  elseif(kind STREQUAL "exe")
    set(mode --exe ${image})
  else()
    set(mode --raw ${image} --load-address ${load})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated_${name})
  set(full ${out}/${ARG_STEM}_full.cpp)
  set(dispatch ${out}/${ARG_STEM}_dispatch.cpp)
  set(config_file)
  if(ARG_BIOS_CONFIG)
    if(NOT kind STREQUAL "rom")
      message(FATAL_ERROR "vantrel_guest_recompile(${name}): BIOS_CONFIG needs a ROM image")
    endif()
    set(config_file ${ARG_BIOS_CONFIG})
    set(args --bios-config ${ARG_BIOS_CONFIG})
  else()
    set(args ${mode} --entries ${entries} --out-dir ${out} --stem ${ARG_STEM})
  endif()
  add_custom_command(OUTPUT ${full} ${dispatch}
    COMMAND vantrel_recompiler ${args} ${ARG_OPTIONS}
    DEPENDS ${image} ${entries} ${config_file} vantrel_recompiler
    COMMENT "Recompile ${name}"
    VERBATIM)
  add_library(${name}_generated STATIC ${full} ${dispatch})
  # Generated code is built optimised and without -Werror: it is large,
  # machine-written and never edited by hand. Without the straight-line
  # vectoriser: it joins neighbouring stores to the CPU record (the load
  # model's register pair) into one vector store, and the next step must
  # then read back from memory what the compiler knew in a register. Without
  # store merging: a wide store of neighbouring fields, read back a field at a
  # time by the next step, forwards more slowly than the narrow stores.
  # Both passes are GCC's; clang has no flag for either.
  #
  # Under the sanitizers they are built without optimisation: the optimiser
  # spends so long over the instrumented accesses that the firmware's unit
  # took about 25 CPU minutes at -O2 and more than 5 at -O1, against about one
  # at -O0 (the demo's is larger still).
  if(VANTREL_SANITIZE OR VANTREL_FUZZ)
    set(opt -O0)
  else()
    set(opt -O2)
  endif()
  target_compile_options(${name}_generated PRIVATE ${opt} -Wall
    "$<$<CXX_COMPILER_ID:GNU>:-fno-tree-slp-vectorize;-fno-store-merging>")
  target_include_directories(${name}_generated PUBLIC ${PROJECT_SOURCE_DIR})
  # Code for the real core makes the per-instruction step and the common case
  # of the interrupt check inline; a library that a target links with the
  # recording test runtime keeps real calls, so that runtime sees each one.
  target_compile_definitions(${name}_generated PRIVATE
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:VANTREL_RECORDING>>>:VANTREL_INLINE_STEP>)
  set_property(GLOBAL APPEND PROPERTY VANTREL_GENERATED_LIBRARIES ${name}_generated)
  set(${name}_GENERATED_DIR ${out} PARENT_SCOPE)
endfunction()

# Once every target exists: marks the generated libraries that some target
# links together with vantrel_recording_runtime (VANTREL_RECORDING).
function(_vantrel_mark_recording_generated)
  get_property(generated GLOBAL PROPERTY VANTREL_GENERATED_LIBRARIES)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    foreach(t IN LISTS targets)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs AND "vantrel_recording_runtime" IN_LIST libs)
        foreach(lib IN LISTS libs)
          if(lib IN_LIST generated)
            set_property(TARGET ${lib} PROPERTY VANTREL_RECORDING ON)
          endif()
        endforeach()
      endif()
    endforeach()
  endwhile()
endfunction()
get_property(_vantrel_recording_scan GLOBAL PROPERTY VANTREL_RECORDING_SCAN_DEFERRED)
if(NOT _vantrel_recording_scan)
  set_property(GLOBAL PROPERTY VANTREL_RECORDING_SCAN_DEFERRED ON)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantrel_mark_recording_generated)
endif()
