// The background worker that runs compile requests.
#pragma once

void overlay_compile_worker_start();
void overlay_compile_worker_stop();
