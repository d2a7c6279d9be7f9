// Memory-card data-write watch: catches where the byte just received from a
// card is stored in guest RAM.
#pragma once

#include <cstdint>

// Records the store when armed and the stored byte equals the armed value.
void card_data_writes_check(uint32_t address, uint32_t value, uint32_t width);
