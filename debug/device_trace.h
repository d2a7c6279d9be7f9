// Device-event trace: a ring of interrupts raised by devices and vertical
// blanks, recorded while armed.
#pragma once

void device_trace_arm(int on);
// Records (interrupt line as source, detail) when the trace is armed.
void device_trace_note(int source, int detail);
