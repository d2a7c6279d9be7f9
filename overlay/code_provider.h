// The providers of native overlay code.
#pragma once

void code_provider_init(const char* backend, int toolchain_available);
