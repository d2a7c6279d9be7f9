// Interrupt and DMA event ring of the runtime-loaded code diagnostics.
#pragma once

#include <cstdint>

void event_ring_record();
// An event with a detail (DMA: 5 start, 6 and 10 completion, 8 delayed
// completion scheduled, 9 word count).
void event_ring_record_aux(uint32_t kind, uint32_t small_value, uint32_t value);
