// Choice of the native overlay backend.
#pragma once

inline constexpr int kOverlayBackendAuto = 0;
inline constexpr int kOverlayBackendGcc = 1;
inline constexpr int kOverlayBackendSljit = 2;
inline constexpr int kOverlayBackendTcc = 3;
inline constexpr int kOverlayBackendAutoNoGcc = 4;

// 1 gcc, 2 sljit or 3 tcc; "PSX_OVERLAY_BACKEND" wins when set.
int overlay_backend_resolve(const char* wanted, int gcc_toolchain_available);
const char* overlay_backend_name(int backend);
// The effective backend of the last resolve (0 before any).
int overlay_backend_active();
// The last resolution message.
const char* overlay_backend_last_msg();
// Tests: back to no resolution.
void overlay_backend_reset();
