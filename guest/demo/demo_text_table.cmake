# cmake -DEXE=<demo PS-X EXE> -DNM=<its nm listing> -DOUT_DIR=<folder> -P demo_text_table.cmake
# The demo's translation table, <OUT_DIR>/translations/demo.toml: the English
# for the strings of guest/demo/text.c, whose bytes and addresses are read
# from the executable through its symbols, so the table always matches the
# image it was built with. Also writes <OUT_DIR>/.gitignore, which marks the
# folder as the demo's project root, where the runtime looks for
# "translations". Each file is written beside its name and renamed over it.

file(READ "${NM}" _nm)
string(REPLACE "\n" ";" _nm_lines "${_nm}")

# Address (0x........) and size of a symbol.
function(symbol name out_addr out_size)
  foreach(_line IN LISTS _nm_lines)
    if(_line MATCHES "^[0-9a-fA-F]*([0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]) ([0-9a-fA-F]+) [A-Za-z] ${name}$")
      set(${out_addr} "0x${CMAKE_MATCH_1}" PARENT_SCOPE)
      math(EXPR _size "0x${CMAKE_MATCH_2}")
      set(${out_size} "${_size}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "symbol ${name} not found in ${NM}")
endfunction()

file(READ "${EXE}" _load_hex OFFSET 24 LIMIT 4 HEX)
string(REGEX REPLACE "^(..)(..)(..)(..)$" "0x\\4\\3\\2\\1" _load "${_load_hex}")

# `count` bytes of the image at guest address `addr`, as lower-case hex.
function(image_hex addr count out)
  math(EXPR _off "0x800 + ${addr} - ${_load}")
  file(READ "${EXE}" _hex OFFSET ${_off} LIMIT ${count} HEX)
  string(TOLOWER "${_hex}" _hex)
  set(${out} "${_hex}" PARENT_SCOPE)
endfunction()

# The string at symbol + 1 (each array starts with a zero byte), up to its
# 00 or FF FF terminator: its hex and its address.
function(string_at name out_hex out_addr)
  symbol(${name} _addr _size)
  math(EXPR _text "${_addr} + 1" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR _len "${_size} - 1")
  image_hex(${_text} ${_len} _all)
  set(_hex "")
  set(_at 0)
  math(EXPR _end "${_len} * 2")
  while(_at LESS _end)
    string(SUBSTRING "${_all}" ${_at} 2 _byte)
    string(SUBSTRING "${_all}" ${_at} 4 _two)
    if(_byte STREQUAL "00" OR _two STREQUAL "ffff")
      break()
    endif()
    string(APPEND _hex "${_byte}")
    math(EXPR _at "${_at} + 2")
  endwhile()
  set(${out_hex} "${_hex}" PARENT_SCOPE)
  set(${out_addr} "${_text}" PARENT_SCOPE)
endfunction()

# A 16-bit code as four lower-case hex digits.
function(hex16 value out)
  math(EXPR _v "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${_v}" 2 -1 _v)
  string(LENGTH "${_v}" _n)
  while(_n LESS 4)
    set(_v "0${_v}")
    math(EXPR _n "${_n} + 1")
  endwhile()
  string(TOLOWER "${_v}" _v)
  set(${out} "${_v}" PARENT_SCOPE)
endfunction()

# The title picture of eight glyph codes, as text.c draws it (4 x 4 bits,
# each 2 x 2 pixels, four glyphs a row), pixels low byte first.
function(title_hex codes out)
  hex16(0x7FFF _ink)
  hex16(0x1084 _paper)
  string(SUBSTRING "${_ink}" 2 2 _ink_lo)
  string(SUBSTRING "${_ink}" 0 2 _ink_hi)
  string(SUBSTRING "${_paper}" 2 2 _paper_lo)
  string(SUBSTRING "${_paper}" 0 2 _paper_hi)
  set(_hex "")
  foreach(_y RANGE 15)
    foreach(_x RANGE 31)
      math(EXPR _i "(${_y} / 8) * 4 + ${_x} / 8")
      list(GET codes ${_i} _code)
      math(EXPR _bit "15 - (((${_y} % 8) / 2) * 4 + (${_x} % 8) / 2)")
      math(EXPR _on "(${_code} >> ${_bit}) & 1")
      if(_on)
        string(APPEND _hex "${_ink_lo}${_ink_hi}")
      else()
        string(APPEND _hex "${_paper_lo}${_paper_hi}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${_hex}" PARENT_SCOPE)
endfunction()

string_at(demo_text_hello _hello _hello_addr)
string_at(demo_text_welcome _welcome _welcome_addr)
string_at(demo_text_left _left _left_addr)
string_at(demo_text_right _right _right_addr)
string_at(demo_text_fixed _fixed _fixed_addr)
string_at(demo_text_two_msgs _two _two_addr)
symbol(demo_text_glyph_name _glyph_addr _glyph_size)
image_hex(${_glyph_addr} ${_glyph_size} _glyph)
# The separator: the full-width space after the first message's two characters.
math(EXPR _sep_addr "${_two_addr} + 4" OUTPUT_FORMAT HEXADECIMAL)
string(SUBSTRING "${_two}" 8 4 _sep_bytes)
if(NOT _sep_bytes STREQUAL "4081")
  message(FATAL_ERROR "demo_text_two_msgs has no 40 81 at its fifth byte")
endif()

# The title: its Japanese codes from the image, the English ones for TEXTDEMO
# (full-width A-Z are the letter + 0x821F).
symbol(demo_text_title _title_addr _title_size)
image_hex(${_title_addr} 16 _title_codes_hex)
set(_jp_codes "")
foreach(_k RANGE 7)
  math(EXPR _at "${_k} * 4")
  string(SUBSTRING "${_title_codes_hex}" ${_at} 4 _le)
  string(REGEX REPLACE "^(..)(..)$" "0x\\2\\1" _code "${_le}")
  list(APPEND _jp_codes ${_code})
endforeach()
set(_en_codes "")
foreach(_letter T E X T D E M O)
  string(HEX "${_letter}" _ascii)
  math(EXPR _code "0x${_ascii} + 0x821F")
  list(APPEND _en_codes ${_code})
endforeach()
title_hex("${_jp_codes}" _title_jp)
title_hex("${_en_codes}" _title_en)

file(RELATIVE_PATH _exe_name "${OUT_DIR}" "${EXE}")
set(_dir "${OUT_DIR}/translations")
file(MAKE_DIRECTORY "${_dir}")
file(WRITE "${_dir}/demo.toml.tmp"
"# The demo's translation table, written by the build (guest/demo/demo_text_table.cmake)
# from the strings and addresses of ${_exe_name}. See the README's section on
# the demo's translation tables.

[[entry]]
src_hex = \"${_hello}\"
en = \"Hello!\"

[[entry]]
src_hex = \"${_welcome}\"
en = \"Welcome\\nto the demo\"

[[entry]]
src_hex = \"${_left}\"
en = \"Left\"

[[entry]]
src_hex = \"${_right}\"
en = \"Right\"

[[entry]]
src_hex = \"${_fixed}\"
en = \"Menu\"
ram_addr = ${_fixed_addr}

[[glyph_label]]
addr = ${_glyph_addr}
src_hex = \"${_glyph}\"
en = \"Axe\"
width = ${_glyph_size}

[[msg_sep]]
addr = ${_sep_addr}

[[vram_patch]]
x = 656
y = 64
w = 32
h = 16
src_hex = \"${_title_jp}\"
en_hex = \"${_title_en}\"
")
file(RENAME "${_dir}/demo.toml.tmp" "${_dir}/demo.toml")

file(WRITE "${OUT_DIR}/.gitignore.tmp"
"# Marks this folder as the demo's project root: the runtime finds the demo's
# translations/ here. Everything in it is built.
*
")
file(RENAME "${OUT_DIR}/.gitignore.tmp" "${OUT_DIR}/.gitignore")
