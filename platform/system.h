#pragma once
// The little the program asks of the operating system at start.

#include <filesystem>
#include <string>

// The folder of the running executable, "." when its path cannot be had.
std::filesystem::path executableDir();

// Tells the user where the page is, where the platform has a place for it:
// on Linux one line on standard output, since a browser may never open (no
// display, an SSH session); the Windows build has no console and says nothing.
void announceUrl(const std::string& url);

// Says why the tool cannot start, where the platform has a place for it: on
// Linux one line on standard error; the Windows build says nothing.
void reportStartFailure(const std::string& reason);

// After 300 ms, has the default browser open the URL, on a task of its own;
// does not wait for the browser and ignores every failure.
void openBrowser(std::string url);

// Has `cleanUp` run and the process end when the user stops it: Ctrl+C, a
// closed terminal or a polite kill on Linux, with the signal's usual ending.
// Call it before any other thread starts. Nothing on Windows, where the
// windowed build has no console to stop it from; a start sweeps what an
// ended instance left.
void onStop(void (*cleanUp)());

// The cores this process may run on: fewer than the machine's where it is
// bound to some (taskset, a job's affinity). Our engine inherits the tool's,
// and runs one thread on each.
int usableCores();
