// The app folder and the opener's record for the scripts and the page tests,
// so that they lay out and read what the C++ tests do (support/app_folder.h):
//
//   app-folder DIR EXE [ENGINE [CPU_ENGINE]]
//                                lays out DIR (layOutApp, with the Vulkan
//                                layer when there is one; CPU_ENGINE as our
//                                engine, layOutCpuEngine) and prints, one
//                                name=value a line: exe, engine (its folder),
//                                engine_program (the engine itself),
//                                engine_script (the fake engine's script),
//                                cpu_engine_script (the same, run as our
//                                engine) and opener (the folder to put first
//                                on PATH)
//   app-folder --opened DIR      waits up to 10 s for the opener's record in
//                                DIR and prints the URL; fails without one
//   app-folder --limits          prints the bounds the shipped program keeps,
//                                one name=value a line: connections (open
//                                at once) and upload_bytes (a request body)

#include <cstdio>
#include <exception>
#include <optional>

#include "jobs/limits.h"
#include "platform/engine_names.h"
#include "server/server.h"
#include "support/app_folder.h"
#include "support/scratch.h"

using namespace support;

int main(int argc, char** argv) {
  try {
    if (argc == 2 && std::string_view(argv[1]) == "--limits") {
      std::printf("connections=%zu\nupload_bytes=%llu\n", maxConnections,
                  static_cast<unsigned long long>(JobLimits{}.uploadBytes));
      return 0;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--opened") {
      std::optional<OpenerRecord> opened;
      if (!eventually([&] { return (opened = openerRecord(argv[2])).has_value(); })) return 1;
      std::printf("%s\n", opened->url.c_str());
      return 0;
    }
    if (argc < 3 || argc > 5) {
      std::fprintf(stderr,
                   "usage: app-folder DIR EXE [ENGINE [CPU_ENGINE]] | app-folder --opened DIR | "
                   "app-folder --limits\n");
      return 2;
    }
    fs::path dir = fs::absolute(argv[1]);
    layOutApp(dir, argv[2], argc >= 4 ? fs::path(argv[3]) : fs::path(), true);
    if (argc == 5) layOutCpuEngine(dir, argv[4]);
    std::printf(
        "exe=%s\nengine=%s\nengine_program=%s\nengine_script=%s\ncpu_engine_script=%s\nopener=%s\n",
        appExe(dir).c_str(), appEngineDir(dir).c_str(),
        (appEngineDir(dir) / engineFileName).c_str(), (appEngineDir(dir) / fakeScriptName).c_str(),
        (dir / fakeScriptOf(cpuEngineFileName)).c_str(), openerDir.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "app-folder: %s\n", error.what());
    return 1;
  }
}
