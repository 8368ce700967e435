#pragma once
// The files that script the fake engine's next runs, in its working
// directory: one for every program it stands in for (the real engine, our
// CPU engine, the device check), and one for a program with none of its own.

#include <string>
#include <string_view>

inline constexpr char fakeScriptName[] = "fake-script";
// The script of the fake engine run under the file name `program` (its
// extension, such as ".exe", left out); it wins over fakeScriptName.
inline std::string fakeScriptOf(std::string_view program) {
  if (auto dot = program.rfind('.'); dot != std::string_view::npos)
    program = program.substr(0, dot);
  return std::string(fakeScriptName) + "-" + std::string(program);
}
