/*
 * Copies the arguments after the program's name; argc must be at least 1.
 */
#include "cpu_engine/command_line.h"

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}
