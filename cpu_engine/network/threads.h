#pragma once
// How our engine shares the machine: every core for the network, threads
// that sleep while they wait instead of spinning, and a lower priority than
// the tool's server and the user's browser.

// Call first in main, with main's arguments: on some systems the thread
// library reads its settings only as the program starts, and the program is
// then started again in place with them set.
void shareTheMachine(char** argv);

// The cores this process may run on (fewer than the machine's where it is
// bound to some, as with taskset or a job's affinity).
int usableCores();
