// Profile and status commands of the debug server.
#pragma once

// ---- Tests

// Replaces the translation layer's status text behind "xlate" (null: the
// layer's own).
void debug_xlate_set_producer(int (*producer)(const char* request, char* out, int size));
