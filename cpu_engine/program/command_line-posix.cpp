/*
 * Copies main's arguments unchanged, skipping argv[0], so argc must be at least 1.
 */
#include "cpu_engine/program/command_line.h"

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}
