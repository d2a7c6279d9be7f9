// Environment switches. Callers read each switch once, at first use, and keep
// the answer; these helpers only apply the two common rules.
#pragma once

// A switch that is off by default: on when set, non-empty and not beginning with '0'.
bool env_switch_on(const char* name);

// A switch that is on by default: off only when its value begins with '0'.
bool env_switch_on_unless_zero(const char* name);

// -1 when the switch is unset; otherwise 1 or 0 by the off-by-default rule.
int env_switch_if_set(const char* name);
