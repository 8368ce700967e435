#pragma once
// What the process layer's tests expect that differs between platforms. The
// shared suite (process_test.cpp) asks these; each platform's own test file
// (process-posix_test.cpp, process-win32_test.cpp) answers them beside the
// tests that only it has.

#include <cstdint>
#include <string>
#include <vector>

namespace this_platform {

// How describe() puts the end of a child ended by kill() or a raised stop.
extern const std::string killedExit;

// Ends of the test child beyond plain exit codes: its arguments, and what
// describe() makes of the end.
struct ExitRow {
  std::vector<std::string> args;
  std::string exit;
};
extern const std::vector<ExitRow> exitRows;

// Whether environment variable names match whatever their letters' case.
extern const bool environmentNamesIgnoreCase;

// Why children cannot be started and ended in quick succession from several
// threads here, or empty where they can.
std::string whyNoStartRaces();

// Whether the process with this id still runs; one that has ended but was
// not reaped yet does not.
bool runs(std::uint64_t pid);

// How many descriptors or handles this process has open.
std::size_t openHandleCount();

// Whether a child of this process has ended and nobody reaped it, or still
// runs (POSIX); Windows keeps no such thing.
bool anyChildLeft();

// A pipe this process made as any child could inherit it, had the layer not
// kept it out.
class InheritablePipe {
 public:
  InheritablePipe();
  InheritablePipe(const InheritablePipe&) = delete;
  InheritablePipe& operator=(const InheritablePipe&) = delete;
  ~InheritablePipe();
  // The write end's number, as the test child's "handle" takes it.
  std::string writeEnd() const;
  void closeWriteEnd();
  // Whether a read of the other end finds the end of the stream: no
  // writer is left, in any process.
  bool readEndSeesTheEnd();

 private:
  std::intptr_t read_;
  std::intptr_t write_;
};

}  // namespace this_platform

// Arguments that a shell or the Windows command line could take apart: each
// must reach the child exactly.
inline const std::vector<std::string> trickyArguments = {"plain",
                                                         "a b",
                                                         "",
                                                         "\"",
                                                         "\"quoted\"",
                                                         "it's",
                                                         "back\\slash",
                                                         "trail\\",
                                                         "trail\\\\",
                                                         "\\\"",
                                                         "a\\\\\"b",
                                                         "  padded  ",
                                                         "tab\there",
                                                         "new\nline",
                                                         "кириллица с пробелом",
                                                         "C:\\Program Files\\",
                                                         "%PATH%",
                                                         "$HOME",
                                                         "*",
                                                         "; echo hi",
                                                         "^&|<>",
                                                         "\\\\server\\share",
                                                         "end\\\"",
                                                         "\"\"",
                                                         "a\"b\"c",
                                                         "\\",
                                                         "x\\ \\y"};
