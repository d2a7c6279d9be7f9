# The polling-loop skip tests run the generated code of their own guest
# program, one test unit per build of it.
include(${PROJECT_SOURCE_DIR}/guest/tests/spin_loops.cmake)
foreach(_opt o2 o0)
  get_target_property(_image guest_spin_loops_${_opt} VANTREL_GUEST_IMAGE)
  get_target_property(_entries guest_spin_loops_${_opt} VANTREL_GUEST_ENTRIES)
  string(TOUPPER ${_opt} _up)
  target_link_libraries(core_spin_loops_${_opt}_tests PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,spin_loops_${_opt}_generated>")
  target_compile_definitions(core_spin_loops_${_opt}_tests PRIVATE
    SPIN_LOOPS_${_up}_IMAGE="${_image}" SPIN_LOOPS_${_up}_ENTRIES="${_entries}")
  add_dependencies(core_spin_loops_${_opt}_tests guest_spin_loops_${_opt})
endforeach()
