# Precise slices take interrupts through the interrupt tests' guest handlers.
include(${PROJECT_SOURCE_DIR}/guest/tests/irq.cmake)
vantrel_link_irq_guest(overlay_dirty_ram_slice_tests)
