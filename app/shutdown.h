// Orderly shutdown of the runtime: compile worker, memory cards, overlay
// capture, audio, controllers, debug server.
#pragma once

void shutdown_runtime();
