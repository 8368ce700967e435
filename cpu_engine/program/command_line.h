#pragma once
// The program's arguments as UTF-8 text, whatever the system hands a
// program: on Windows the UTF-16 command line, so that a path in any script
// arrives whole (main's own argv holds it in the ANSI code page).

#include <string>
#include <vector>

std::vector<std::string> programArguments(int argc, char** argv);
