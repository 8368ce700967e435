#pragma once
// The app folder as the product is installed, and what the fake browser
// opener (tests/opener/xdg-open) records: the one description of both, used
// by the C++ tests directly and, through the app-folder tool, by the scripts
// and the page tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fake_engine/fake_script.h"

namespace support {

namespace fs = std::filesystem;

// Lays out `dir` as the product is installed: `exe` under the shipped
// executable's name; for `engine`, a folder (the installed engine) placed as
// engine/ (placeFolder), a program (a stand-in) copied in under the engine's
// name beside an empty engine/models, or nothing (no engine installed) but
// the empty engine/models; and, `withLayer`, the Vulkan layer's folder beside
// `exe` placed under its name, when the platform has one and it is there.
void layOutApp(const fs::path& dir, const fs::path& exe, const fs::path& engine, bool withLayer);
// Puts `program` (a stand-in) beside the executable of `dir` as our CPU
// engine, with the model's files it needs (empty ones where none are there).
void layOutCpuEngine(const fs::path& dir, const fs::path& program);
// Puts `program` beside the executable of `dir` as the device check.
void layOutGpuCheck(const fs::path& dir, const fs::path& program);
// The executable and the engine's folder of an app folder.
fs::path appExe(const fs::path& dir);
fs::path appEngineDir(const fs::path& dir);

// The folder holding the fake browser opener, to put first on PATH; the
// executable is started in the folder where the opener should record.
inline const fs::path openerDir = FAKE_OPENER_DIR;
// The files the opener writes in that folder.
inline constexpr char openerRecordName[] = "opened";
inline constexpr char openerSignalsName[] = "opener-signals";
inline constexpr char openerDescriptorsName[] = "opener-fds";

struct OpenerRecord {
  std::int64_t when = 0;  // ms since 1970
  std::string url;
};
// What the opener recorded in `dir`; nothing while it has not run.
std::optional<OpenerRecord> openerRecord(const fs::path& dir);

}  // namespace support
