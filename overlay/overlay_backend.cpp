// Backend resolution: the configured value, overridden by an environment
// switch, with "auto" choosing gcc only when a compiler is on the PATH.
#include "overlay/overlay_backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Settles which native backend runs: tcc, gcc or sljit. A resolve turns the configured name into a
// code, lets the environment replace it, reduces the two auto choices to a real backend and stores
// the result with a message. The queries return that stored state, so they give 0 and an empty
// message before a resolve and after a reset.
struct BackendState {
  int active;
  char last_msg[256];
};
BackendState s_backend;

int code_of(const char* value) {
  if (value == nullptr) return kOverlayBackendAuto;
  if (std::strcmp(value, "gcc") == 0) return kOverlayBackendGcc;
  if (std::strcmp(value, "sljit") == 0) return kOverlayBackendSljit;
  if (std::strcmp(value, "tcc") == 0) return kOverlayBackendTcc;
  if (std::strcmp(value, "auto-no-gcc") == 0) return kOverlayBackendAutoNoGcc;
  return kOverlayBackendAuto;
}

// Plain auto depends on the toolchain flag, but an explicit gcc is kept even when the flag is 0.
int effective(int want, int toolchain) {
  switch (want) {
    case kOverlayBackendGcc:
    case kOverlayBackendSljit:
    case kOverlayBackendTcc: return want;
    case kOverlayBackendAutoNoGcc: return kOverlayBackendTcc;
    default: return toolchain != 0 ? kOverlayBackendGcc : kOverlayBackendTcc;
  }
}

}  // namespace

const char* overlay_backend_name(int backend) {
  switch (backend) {
    case kOverlayBackendTcc: return "tcc";
    case kOverlayBackendAutoNoGcc: return "auto-no-gcc";
    case kOverlayBackendGcc: return "gcc";
    case kOverlayBackendSljit: return "sljit";
    default: return "auto";
  }
}

int overlay_backend_resolve(const char* wanted, int gcc_toolchain_available) {
  // An unknown switch value falls back to the configured value.
  int want = code_of(wanted);
  const char* env = std::getenv("PSX_OVERLAY_BACKEND");
  if (env != nullptr && env[0] != '\0') {
    const int env_code = code_of(env);
    // code_of gives auto both for "auto" and for an unknown word, so the text is compared too:
    // "auto" replaces a configured "gcc", while a misspelt "gccc" leaves it in place.
    if (env_code != kOverlayBackendAuto || std::strcmp(env, "auto") == 0) want = env_code;
  }
  s_backend.active = effective(want, gcc_toolchain_available);
  std::snprintf(s_backend.last_msg, sizeof s_backend.last_msg,
                "backend resolved: want=%s effective=%s (gcc_toolchain=%d)", overlay_backend_name(want),
                overlay_backend_name(s_backend.active), gcc_toolchain_available != 0 ? 1 : 0);
  return s_backend.active;
}

int overlay_backend_active() { return s_backend.active; }
const char* overlay_backend_last_msg() { return s_backend.last_msg; }
void overlay_backend_reset() { s_backend = {}; }
