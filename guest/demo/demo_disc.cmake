# cmake -DEXE=<demo PS-X EXE> -DENTRIES=<function list> -DGENISOIMAGE=<tool>
#       -DSERIAL=<ABCD-01234> -DOUT_DIR=<folder> -DRESULT_H=<demo_result.h>
#       [-DMOVIE=<movie file>] [-DOVERLAY=<flat binary>] [-DOVERLAY2=<flat binary>]
#       [-DOVERLAYC=<vantrel_overlayc>] -DXA=<XA audio sectors> -DDISC_IMAGE=<vantrel_disc_image>
#       -P demo_disc.cmake
# The demo as a game disc and its game configuration:
#   <OUT_DIR>/demo.iso   ISO 9660 image: SYSTEM.CNF, the EXE under its boot
#                        name (the serial as ABCD_012.34) and DATA.BIN, the
#                        file the demo's disc phase reads (DEMO_DISC_SECTORS
#                        sectors, each its number in a 16-byte line repeated),
#                        MOVIE.BIN (the movie file, when given), OVERLAY.BIN
#                        (the code the demo loads at run time, when given),
#                        OVERLAY2.BIN (the code it loads over that one, when
#                        given), SOUND.XA
#                        (2048 bytes of stand-in text per XA sector),
#                        volume VANTREL_DEMO
#   <OUT_DIR>/demo.bin   the same disc as raw 2352-byte sectors, SOUND.XA's
#   <OUT_DIR>/demo.cue   sectors being the XA audio ones; and its cue sheet
#   <OUT_DIR>/game.toml  the demo's game configuration, with absolute paths,
#                        booting demo.cue, its text in English or Japanese
#   <OUT_DIR>/game_overlay.toml  the same with the overlay cache on and, when
#                        OVERLAYC is given, that program as its compile step
# Each file is written beside its name and renamed over it.
string(REGEX MATCH "^([A-Z][A-Z][A-Z][A-Z])-([0-9][0-9][0-9])([0-9][0-9])$" _m "${SERIAL}")
if(NOT _m)
  message(FATAL_ERROR "demo serial '${SERIAL}' is not of the form ABCD-01234")
endif()
set(_boot "${CMAKE_MATCH_1}_${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")

# The header's little-endian words: initial pc at 0x10, text address at 0x18.
function(exe_word offset out)
  file(READ "${EXE}" _hex OFFSET ${offset} LIMIT 4 HEX)
  string(TOUPPER "${_hex}" _hex)
  string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" _word "${_hex}")
  set(${out} "0x${_word}" PARENT_SCOPE)
endfunction()
exe_word(16 _entry_pc)
exe_word(24 _load_address)

set(_root "${OUT_DIR}/disc_root")
file(REMOVE_RECURSE "${_root}")
file(MAKE_DIRECTORY "${_root}")
file(WRITE "${_root}/SYSTEM.CNF" "BOOT = cdrom:\\${_boot};1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n")
file(COPY_FILE "${EXE}" "${_root}/${_boot}")
if(MOVIE)
  file(COPY_FILE "${MOVIE}" "${_root}/MOVIE.BIN")
endif()
if(OVERLAY)
  file(COPY_FILE "${OVERLAY}" "${_root}/OVERLAY.BIN")
endif()
if(OVERLAY2)
  file(COPY_FILE "${OVERLAY2}" "${_root}/OVERLAY2.BIN")
endif()
# SOUND.XA: as many 2048-byte sectors as the XA file has raw ones, for the
# raw image's tool to put them in place of.
file(SIZE "${XA}" _xa_bytes)
math(EXPR _xa_sectors "${_xa_bytes} / 2352")
math(EXPR _xa_rest "${_xa_bytes} % 2352")
if(_xa_sectors EQUAL 0 OR NOT _xa_rest EQUAL 0)
  message(FATAL_ERROR "${XA} is not a whole number of 2352-byte sectors")
endif()
string(REPEAT "VNTL XA SECTOR\n\n" 128 _xa_block)
string(REPEAT "${_xa_block}" ${_xa_sectors} _xa_text)
file(WRITE "${_root}/SOUND.XA" "${_xa_text}")
file(STRINGS "${RESULT_H}" _sectors_line REGEX "^#define DEMO_DISC_SECTORS [0-9]+")
string(REGEX REPLACE "^#define DEMO_DISC_SECTORS ([0-9]+).*" "\\1" _sectors "${_sectors_line}")
if(NOT _sectors MATCHES "^[0-9]+$")
  message(FATAL_ERROR "DEMO_DISC_SECTORS not found in ${RESULT_H}")
endif()
math(EXPR _last "${_sectors} - 1")
foreach(_n RANGE ${_last})
  string(LENGTH "${_n}" _digits)
  math(EXPR _zeros "5 - ${_digits}")
  string(REPEAT "0" ${_zeros} _pad)
  string(REPEAT "VNTL DATA ${_pad}${_n}\n" 128 _block)
  file(APPEND "${_root}/DATA.BIN" "${_block}")
endforeach()

set(_iso "${OUT_DIR}/demo.iso")
execute_process(
  COMMAND "${GENISOIMAGE}" -quiet -iso-level 1 -sysid PLAYSTATION -V VANTREL_DEMO -o "${_iso}.tmp" "${_root}"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE "${_iso}.tmp")
  message(FATAL_ERROR "genisoimage could not build ${_iso}")
endif()
file(RENAME "${_iso}.tmp" "${_iso}")
file(REMOVE_RECURSE "${_root}")

set(_cue "${OUT_DIR}/demo.cue")
execute_process(
  COMMAND "${DISC_IMAGE}" "${_iso}" "${OUT_DIR}/demo.bin" "${_cue}" --raw-file "SOUND.XA=${XA}"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "vantrel_disc_image could not build ${OUT_DIR}/demo.bin")
endif()

set(_toml
"# The demo game, built from guest/demo. Paths are absolute (build tree).
[game]
name = \"Vantrel Demo\"
id = \"${SERIAL}\"
exe = \"${EXE}\"
disc = \"${_cue}\"
load_address = \"${_load_address}\"
entry_pc = \"${_entry_pc}\"

[recompiler]
seeds = \"${ENTRIES}\"

[runtime]
memcard_dir = \"${OUT_DIR}\"
window_title = \"Vantrel Demo\"

# The widescreen scene's layout (guest/demo/demo_result.h, DEMO_WS_*).
[widescreen]
offer = true
native_wide = true
gte_game_mode = true
hud_sprt_squash = true
sprite_anchor_addr = \"0x80098F00\"
nw_left_hud_packet_lo = \"0x8009A000\"
nw_left_hud_packet_hi = \"0x8009A100\"

[widescreen.bg2d]
layer_base = \"0x800971F8\"
ring_base = \"0x800A21B8\"
ring_cols = 64
layer_count = 1

# The demo's text in English from translations/demo.toml; \"jp\" leaves it
# as the demo wrote it.
[localization]
language = \"en\"
languages = [
  { code = \"en\", label = \"English\" },
  { code = \"jp\", label = \"Japanese\" },
]
")
file(WRITE "${OUT_DIR}/game.toml.tmp" "${_toml}")
file(RENAME "${OUT_DIR}/game.toml.tmp" "${OUT_DIR}/game.toml")

# The second configuration: runtime-loaded code captured and compiled into
# native libraries. The command is shell text: its paths are quoted.
set(_overlay_toml "${OUT_DIR}/game_overlay.toml")
set(_overlay_lines "overlay_cache = true\n")
# A path's own quote ends the shell's quoting and comes back escaped; the TOML
# string then escapes backslashes and double quotes.
function(shell_quoted path out)
  string(REPLACE "'" "'\\''" _q "${path}")
  set(${out} "'${_q}'" PARENT_SCOPE)
endfunction()
if(OVERLAYC)
  shell_quoted("${OVERLAYC}" _cmd_exe)
  shell_quoted("${_overlay_toml}" _cmd_toml)
  set(_cmd "${_cmd_exe} --game-toml ${_cmd_toml}")
  string(REPLACE "\\" "\\\\" _cmd "${_cmd}")
  string(REPLACE "\"" "\\\"" _cmd "${_cmd}")
  string(APPEND _overlay_lines "overlay_autocompile_cmd = \"${_cmd}\"\n")
endif()
string(REPLACE "window_title = \"Vantrel Demo\"\n" "window_title = \"Vantrel Demo\"\n${_overlay_lines}"
       _toml "${_toml}")
file(WRITE "${_overlay_toml}.tmp" "${_toml}")
file(RENAME "${_overlay_toml}.tmp" "${_overlay_toml}")
