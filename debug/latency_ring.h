// Presentation latency records.
#pragma once

// Labels the records with the presenter's name (up to 15 characters).
void latency_ring_set_backend(const char* name);
// Labels the records with the present mode (the vsync setting).
void latency_ring_set_present_mode(int vsync);

// Opens the next frame's record and stamps its input time.
void latency_ring_frame_begin();
// Stamps mark 1 (paced), 2 (swap begin) or 3 (swap end) of the current record.
void latency_ring_mark(int mark);
// Re-stamps the input time after the low-latency pad re-sampling.
void latency_ring_restamp_input();

// The summary object over the last `window` frames (0 or less: 240) with
// mean, minimum, maximum, median and 95th percentile of four intervals;
// returns its length.
int latency_ring_summary_json(char* buffer, int size, int window);
// The per-frame timeline of the last `window` frames (0 or less: 120), in
// microseconds from the first listed frame's input; returns its length.
int latency_ring_dump_json(char* buffer, int size, int window);
// Tests: the ring and its labels back to their start.
void latency_ring_reset();
