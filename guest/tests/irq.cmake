# Guest program of the interrupt, thread, trap and BIOS-hook tests, built and
# translated once however many folders include this file.
if(NOT TARGET irq_rom_generated)
  vantrel_guest_program(irq_rom KIND rom SOURCES ${CMAKE_CURRENT_LIST_DIR}/irq_rom.S)
  # restore_ctx (0xBFC00400) stands for the BIOS context-restore routines.
  vantrel_guest_recompile(irq_rom OPTIONS --restore-escape 0xBFC00400)
endif()

# vantrel_link_irq_guest(<target>): the program's generated code (whole, so its
# table replaces the runtime's empty stand-in) and the paths of its image and
# entry list as IRQ_ROM_IMAGE and IRQ_ROM_ENTRIES.
function(vantrel_link_irq_guest target)
  get_target_property(_image guest_irq_rom VANTREL_GUEST_IMAGE)
  get_target_property(_entries guest_irq_rom VANTREL_GUEST_ENTRIES)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,irq_rom_generated>")
  target_compile_definitions(${target} PRIVATE IRQ_ROM_IMAGE="${_image}" IRQ_ROM_ENTRIES="${_entries}")
endfunction()
