// Interrupt and DMA event ring of the runtime-loaded code diagnostics.
#pragma once

#include <cstdint>

// The recording hooks of the machine core and devices; they record nothing
// in this system, so the ring stays empty.
void event_ring_record();
// An event with a detail (DMA: 5 start, 6 and 10 completion, 8 delayed
// completion scheduled, 9 word count).
void event_ring_record_aux(uint32_t kind, uint32_t small_value, uint32_t value);

// Sequence back to 0, the ring zeroed.
void event_ring_clear();
// The held entries as a JSON array in `path` (null: "event_ring.json"); their
// number, or -1 when the file cannot be created.
int event_ring_dump_file(const char* path);
// The last n entries (n <= 0: 256) as {"total":..,"events":[..]}; the length.
int event_ring_dump_json(char* buffer, int size, int n);
