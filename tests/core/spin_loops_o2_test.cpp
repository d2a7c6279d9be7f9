// The polling-loop skip on the program built at -O2 (see spin_loops_cases.h).
#define SPIN_IMAGE SPIN_LOOPS_O2_IMAGE
#define SPIN_ENTRIES SPIN_LOOPS_O2_ENTRIES
#define SPIN_OPTIMISED true
#include "tests/core/spin_loops_cases.h"
