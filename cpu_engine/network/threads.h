#pragma once
// How our engine shares the machine: every core for the network, threads
// that sleep while they wait instead of spinning, and a lower priority than
// the tool's server and the user's browser. How many cores it may use is
// usableCores() (platform/system.h), the number the tool names too.

#include "platform/system.h"

// Call first in main, with main's arguments: on some systems the thread
// library reads its settings only as the program starts, and the program is
// then started again in place with them set.
void shareTheMachine(char** argv);
