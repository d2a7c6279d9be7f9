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
