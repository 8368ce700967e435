/*
 * Splits the process's own UTF-16 command line and narrows each word, ignoring main's parameters.
 */
#include "cpu_engine/program/command_line.h"

#include <memory>

#include "platform/win32.h"

#include <shellapi.h>

std::vector<std::string> programArguments(int, char**) {
  int count = 0;
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> words(CommandLineToArgvW(GetCommandLineW(), &count),
                                                      &LocalFree);
  std::vector<std::string> arguments;
  // Index 0 is the program's name; a failed split leaves words null and the list empty.
  for (int i = 1; words && i < count; ++i) arguments.push_back(win32::narrow(words.get()[i]));
  return arguments;
}
