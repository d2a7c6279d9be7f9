// Presentation latency records.
#pragma once

// Labels the records with the presenter's name (up to 15 characters).
void latency_ring_set_backend(const char* name);
// Labels the records with the present mode (the vsync setting).
void latency_ring_set_present_mode(int vsync);
