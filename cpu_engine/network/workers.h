#pragma once
// The threads our engine computes on: one per core, started once, asleep
// between tasks (they wait on a condition variable, never spin), shared by
// the network's own loops and the convolutions that are not the library's.

#include <functional>

// The number of threads that run pieces of a task, the caller's included.
int workerCount();

// Runs piece(0) … piece(count - 1), spread over the workers and the caller,
// and returns when all have run. Pieces must not throw. Not reentrant: a
// piece must not call it again.
void inParallel(int count, const std::function<void(int piece)>& piece);
