// The two providers of native overlay code: the external compile step (for
// both the "gcc" and "tcc" backends) and the run-time compile tier.
#include "overlay/code_provider.h"

#include "overlay/autocompile.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_sljit.h"

namespace {

// The run-time tier compiles on its own worker; it has no capture to request.
int sljit_request() { return 0; }
int sljit_busy() { return 0; }
void sljit_poll_main() {}

const CodeProvider s_sljit = {"sljit", overlay_sljit_available, sljit_request, sljit_busy, sljit_poll_main,
                              overlay_sljit_compile_fragment};
const CodeProvider s_gcc = {"gcc", autocompile_configured, autocompile_request, autocompile_busy,
                            autocompile_poll_main, nullptr};

const CodeProvider* s_active = &s_gcc;

}  // namespace

void code_provider_init(const char* backend, int toolchain_available) {
  s_active = overlay_backend_resolve(backend, toolchain_available) == kOverlayBackendSljit ? &s_sljit : &s_gcc;
}

const CodeProvider* code_provider_active() { return s_active; }
const CodeProvider* code_provider_sljit() { return overlay_sljit_available() != 0 ? &s_sljit : nullptr; }
void code_provider_reset() { s_active = &s_gcc; }
