# Helpers shared by every folder's CMakeLists.txt.

# Compiler settings for the project's own code (not for generated units).
function(vantrel_target_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
  if(VANTREL_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:-Werror>)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# vantrel_folder_library(<folder> [DEPS <targets...>])
# One static library per layout folder, named vantrel_<folder>, built from
# every .cpp/.c in the folder except app/main.cpp. New units are picked up
# without editing this file.
function(vantrel_folder_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER _sources EXCLUDE REGEX "/app/main\\.cpp$")
  if(NOT _sources)
    set(_sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(vantrel_${folder} STATIC ${_sources})
  vantrel_target_defaults(vantrel_${folder})
  if(ARG_DEPS)
    target_link_libraries(vantrel_${folder} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# vantrel_add_test(<name> SOURCES <files...> [LIBS <targets...>])
# A GoogleTest executable registered with CTest, one entry per test case.
function(vantrel_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vantrel_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vantrel_test_support GTest::gtest GTest::gtest_main)
  # A list-valued property does not survive gtest_discover_tests (its items
  # arrive at set_tests_properties as separate arguments, so the second one
  # is read as a property name and every pair after it shifts), so the
  # environment is set through `cmake -E env` around each test instead.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy ${ARG_ENV})
  # Tests paced by the wall clock (a real audio device, a real X server) are
  # listed in VANTREL_SERIAL_TESTS and run alone, so a parallel run cannot
  # starve them.
  set(_serial FALSE)
  if(name IN_LIST VANTREL_SERIAL_TESTS)
    set(_serial TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES RUN_SERIAL ${_serial})
  # The entries above run each test in a process of its own, which hides a
  # fixture that leans on what an earlier test left behind: the whole program
  # also runs once as one process in a shuffled order (a fixed seed, so a
  # failure repeats). The serial programs are paced by the wall clock and
  # left out; their entries already run alone.
  if(NOT _serial)
    add_test(NAME ${name}.shuffled COMMAND ${name} --gtest_shuffle --gtest_random_seed=1)
  endif()
endfunction()

# vantrel_glob_tests(<prefix> [LIBS <targets...>])
# One test executable per *_test.cpp in the calling folder, named
# <prefix>_<stem>, linked against the whole runtime unless LIBS names less.
# Any *.cmake file beside them is included afterwards for tests that need
# targets or settings of their own.
function(vantrel_glob_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT ARG_LIBS)
    set(ARG_LIBS vantrel_runtime)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_file IN LISTS _tests)
    get_filename_component(_stem ${_file} NAME_WE)
    string(REGEX REPLACE "_test$" "" _stem ${_stem})
    vantrel_add_test(${prefix}_${_stem}_tests SOURCES ${_file} LIBS ${ARG_LIBS})
  endforeach()
endfunction()
