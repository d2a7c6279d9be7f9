// The polling-loop skip on the program built at -O0 (see spin_loops_cases.h).
#define SPIN_IMAGE SPIN_LOOPS_O0_IMAGE
#define SPIN_ENTRIES SPIN_LOOPS_O0_ENTRIES
#define SPIN_OPTIMISED false
#include "tests/core/spin_loops_cases.h"
