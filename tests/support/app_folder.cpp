/*
 * Builds the folders that tests run the executable from, and reads back what the opener wrote.
 * layOutApp has to come first: layOutCpuEngine and layOutGpuCheck copy their program straight into
 * the folder and do not create it.
 */
#include "support/app_folder.h"

#include <sstream>

#include "engine_contract/engine_request.h"
#include "platform/engine_names.h"
#include "support/scratch.h"

namespace support {

fs::path appExe(const fs::path& dir) {
  return dir / fs::path(NALUMIR_EXE).filename();
}

fs::path appEngineDir(const fs::path& dir) {
  return dir / "engine";
}

void layOutApp(const fs::path& dir, const fs::path& exe, const fs::path& engine, bool withLayer) {
  fs::create_directories(dir);
  // Fails when the target already exists, so a folder can be laid out only once.
  fs::copy_file(exe, appExe(dir));
  fs::path layer = fs::absolute(exe).parent_path() / engineLayerFolder;
  // An empty layer name would make the path the executable's own folder, which is a directory too,
  // and all of it would be placed.
  if (withLayer && *engineLayerFolder != '\0' && fs::is_directory(layer))
    placeFolder(layer, dir / engineLayerFolder);
  if (!engine.empty() && fs::is_directory(engine)) {
    placeFolder(engine, appEngineDir(dir));
    return;
  }
  fs::create_directories(appEngineDir(dir) / "models");
  if (!engine.empty()) fs::copy_file(engine, appEngineDir(dir) / engineFileName);
}

void layOutCpuEngine(const fs::path& dir, const fs::path& program) {
  fs::copy_file(program, dir / cpuEngineFileName, fs::copy_options::overwrite_existing);
  fs::path models = appEngineDir(dir) / "models";
  fs::create_directories(models);
  for (std::string_view extension : {".param", ".bin"}) {
    fs::path file = models / (std::string(x4plus.name) + std::string(extension));
    // Model files already there, such as those of an installed engine, keep their content.
    if (!fs::exists(file)) writeFile(file, "");
  }
}

void layOutGpuCheck(const fs::path& dir, const fs::path& program) {
  fs::copy_file(program, dir / gpuCheckFileName, fs::copy_options::overwrite_existing);
}

std::optional<OpenerRecord> openerRecord(const fs::path& dir) {
  if (!fs::exists(dir / openerRecordName)) return std::nullopt;
  std::istringstream text(readFile(dir / openerRecordName));
  OpenerRecord record;
  // Extraction stops at whitespace, so the record is the time, then a URL without spaces.
  text >> record.when >> record.url;
  return record;
}

}  // namespace support
