/*
 * Turns environment variables into on/off answers by looking at the first character only, so
 * "false" counts as on and "0x1" as off.
 */
#include "platform/env_switch.h"

#include <cstdlib>

bool env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

bool env_switch_on_unless_zero(const char* name) {
  const char* v = std::getenv(name);
  return !(v != nullptr && v[0] == '0');
}

int env_switch_if_set(const char* name) {
  if (std::getenv(name) == nullptr) return -1;
  return env_switch_on(name) ? 1 : 0;
}
