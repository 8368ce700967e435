#pragma once
// The little the program asks of the operating system at start.

#include <filesystem>
#include <string>

// The folder of the running executable, "." when its path cannot be had.
std::filesystem::path executableDir();

// After 300 ms, has the default browser open the URL, on a task of its own;
// does not wait for the browser and ignores every failure.
void openBrowser(std::string url);
