// Freeze heartbeat and freeze dumps.
#pragma once

// Writes the freeze dump of kind "fatal" once; later calls do nothing.
void freeze_heartbeat_fatal_dump(const char* reason);
