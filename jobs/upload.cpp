#include "jobs/upload.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "http/multipart.h"
#include "http/serve_file.h"
#include "http/url.h"
#include "jobs/device_choice.h"
#include "jobs/engine.h"
#include "jobs/limits.h"
#include "jobs/lines.h"
#include "photo/image_info.h"
#include "photo/photo_check.h"
#include "photo/photo_facts.h"
#include "photo/photo_fault.h"
#include "photo/result_check.h"
#include "photo/upright.h"
#include "platform/files.h"
#include "platform/process.h"
#include "status/board.h"

namespace fs = std::filesystem;

std::string uploadExtension(std::string_view fileName) {
  auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view extension = fileName.substr(dot);
  if (extension.find_first_of("/\\") != std::string_view::npos) return {};
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return lower;
}

int tileRule(std::string_view field) {
  for (int tile : gpuEngineTiles)
    if (field == std::to_string(tile)) return tile;
  return 0;
}

std::string gpuRule(std::string_view field) {
  if (field == cpuDevice) return std::string(cpuDevice);
  std::string_view digits = field;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return "auto";
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars fails on out-of-range runs; "-0" and "+0" read as zero.
  if (error != std::errc{} || end != digits.data() + digits.size()) return "auto";
  if (negative) value = -value;
  if (value < 0 || value > 63) return "auto";
  return std::string(field);
}

std::string exitStatusText(std::uint32_t code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  char hex[16];
  auto end = std::to_chars(hex, hex + sizeof hex, code, 16).ptr;
  return "exit status 0x" + std::string(hex, end);
}

bool saysOutOfGpuMemory(std::string_view line) {
  for (std::string_view sign :
       {"vkAllocateMemory failed", "vkQueueSubmit failed", "vkWaitForFences failed",
        "vkMapMemory failed", "VK_ERROR_OUT_OF_DEVICE_MEMORY", "VK_ERROR_OUT_OF_HOST_MEMORY",
        "VK_ERROR_DEVICE_LOST", "out of memory"})
    if (line.find(sign) != std::string_view::npos) return true;
  return false;
}

namespace {

// The board is given back last, after every other resource of the job.
struct BoardHold {
  BoardHold() = default;
  BoardHold(const BoardHold&) = delete;
  BoardHold& operator=(const BoardHold&) = delete;
  ~BoardHold() { endJob(); }
};

// First value of a text field: the URL's query before the form.
std::string field(const std::map<std::string, std::string, std::less<>>& query, const Form& form,
                  std::string_view name) {
  if (auto it = query.find(name); it != query.end()) return it->second;
  if (auto it = form.fields.find(name); it != form.fields.end()) return it->second;
  return {};
}

// Puts the upload in place as the input file: by rename when the spill file
// lies on the same file system, else by copy.
Result<void> storeInput(UploadedFile& photo, const fs::path& inputPath) {
  std::error_code renameError;
  fs::rename(photo.spill.path(), inputPath, renameError);
  if (!renameError) {
    photo.spill.release();
    return {};
  }
  auto input = File::create(inputPath, File::Create::truncate);
  if (!input) return input.failure();
  auto source = File::openRead(photo.spill.path());
  if (!source) return source.failure();
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    auto got = source->read(chunk);
    if (!got) return got.failure();
    if (*got == 0) break;
    if (auto written = input->writeAll({chunk.data(), *got}); !written) return written;
  }
  (void)input->close();
  return {};
}

struct EngineRun {
  std::optional<std::string> failure;  // the wait's failure text
  std::optional<std::uint32_t> exit;   // the exit code, when the engine ended by itself
  std::deque<std::string> outputTail;
  bool outOfGpuMemory = false;   // a line said so
  std::optional<int> tileRun;    // the tile our engine said it ran out of memory at
  bool deviceLost = false;       // a line said the GPU was lost
  bool photoUnreadable = false;  // a line said the engine could not decode the photo
};

// What the job makes of one line of the engine's output: the board shows
// it, the failure answer keeps the last ones, and a few tell what went wrong.
void recordEngineLine(std::string_view raw, EngineRun& run) {
  std::string_view line = trimSpace(raw);
  if (line.empty()) return;
  update(line);
  run.outOfGpuMemory = run.outOfGpuMemory || saysOutOfGpuMemory(line);
  run.deviceLost = run.deviceLost || line.find("VK_ERROR_DEVICE_LOST") != std::string_view::npos;
  if (line.starts_with(outOfMemoryLine)) {
    std::string_view digits = line.substr(outOfMemoryLine.size());
    int tile = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), tile);
    if (error == std::errc{} && end == digits.data() + digits.size() && tile > 0)
      run.tileRun = tile;
  }
  run.photoUnreadable =
      run.photoUnreadable || (line.find("decode image") != std::string_view::npos &&
                              line.find("failed") != std::string_view::npos);
  run.outputTail.emplace_back(line);
  if (run.outputTail.size() > outputTailLines) run.outputTail.pop_front();
}

// Reads the engine's output to its end, line by line, each line recorded as
// soon as it is read, then waits for the exit.
EngineRun followEngine(Process& engine) {
  EngineRun run;
  std::string pending;
  std::vector<char> chunk(64 * 1024);
  // A line that outgrows the reader is cut at maxLineBytes: its head is
  // recorded and the rest dropped up to the next line break, while the pipe
  // keeps being drained so the engine never blocks on it.
  bool dropping = false;
  bool ended = false;
  std::optional<std::string> readFailure;  // a failed read has killed the engine
  while (!ended) {
    auto got = engine.read(chunk);
    if (!got) readFailure = got.error();
    ended = !got || *got == 0;
    if (!ended) pending.append(chunk.data(), *got);
    std::size_t used = 0;
    for (;;) {
      std::string_view rest = std::string_view(pending).substr(used);
      LineSplit split = splitLines(rest, ended);
      if (!split.line) {
        if (rest.size() >= maxLineBytes) {
          if (!dropping) recordEngineLine(rest.substr(0, maxLineBytes), run);
          dropping = true;
          used = pending.size();
        }
        break;
      }
      if (!dropping) recordEngineLine(*split.line, run);
      dropping = false;
      used += split.advance;
    }
    pending.erase(0, used);
  }

  auto exit = engine.wait();
  if (exit) run.exit = *exit;
  if (readFailure)
    run.failure = readFailure;
  else if (!exit)
    run.failure = exit.error();
  else if (*exit != 0)
    run.failure = exitStatusText(*exit);
  return run;
}

std::string joinLines(const std::deque<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// An answer that ends a job without a result: the status and its text.
struct Refusal {
  int status = 500;
  std::string text;
  bool closeConnection = false;
};
Refusal refusal(int status, std::string_view text) {
  return {status, std::string(text)};
}

// A step's value, or the refusal that ends the job.
template <class T>
class Step {
 public:
  Step(T value) : state_(std::move(value)) {}
  Step(Refusal refused) : state_(std::move(refused)) {}
  explicit operator bool() const { return state_.index() == 0; }
  T& operator*() { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  Refusal& refused() { return std::get<1>(state_); }

 private:
  std::variant<T, Refusal> state_;
};

// What a job holds while it runs, given back in the reverse order once its
// answer has been written: the work folder, the upload, the board last.
struct Job {
  std::optional<BoardHold> board;
  std::optional<Form> form;
  std::optional<TempDir> workDir;
};

// The job's settings, from the query and the form's text fields: what is
// asked of the engine, and the device as the GPU rule gave it.
struct Settings {
  EngineRequest request;
  std::string gpu;
};

// The photo as the engine gets it.
struct Photo {
  fs::path input;
  ImageSize size;  // upright
  PhotoFacts facts;
};

// The form, under the body limit, before the board is taken: an upload that
// is slow or stalls holds its own connection and nothing else.
Step<Form> readForm(http::Request& req) {
  auto contentType = req.header("Content-Type").value_or("");
  auto form = parseMultipartForm(contentType, limitedBody(req, jobLimits().uploadBytes), "photo",
                                 tempRoot());
  if (form) return std::move(*form);
  // A form the system could not store is no fault of the client's.
  Refusal refused{isClientFailure(form.failure()) ? 400 : 500, form.error()};
  refused.closeConnection = form.errorCode() == http::Failure::bodyTooLarge;
  return refused;
}

// The photo as the input file in the job's folder, named after the client's
// file name, which must say JPG or PNG.
Step<fs::path> storePhoto(UploadedFile& photo, const TempDir& workDir) {
  std::string extension = uploadExtension(photo.fileName);
  if (extension != ".jpg" && extension != ".jpeg" && extension != ".png")
    return refusal(400, notJpegOrPngText);
  fs::path inputPath = workDir.path() / ("input" + extension);
  if (auto stored = storeInput(photo, inputPath); !stored) return refusal(500, stored.error());
  return inputPath;
}

// The job's settings, with an engine installed for its device; the engine's
// presence is judged before the mode.
Step<Settings> readSettings(const http::Request& req, const Form& form) {
  auto query = parseQuery(req.query);
  std::string gpu = gpuRule(field(query, form, "gpu"));
  if (auto missing = engineMissing(gpu)) return refusal(503, *missing);
  std::string mode = field(query, form, "mode");
  if (mode != "upscale" && mode != "upscale-tta") return refusal(400, unsupportedModeText);
  EngineRequest request;
  request.tile = tileRule(field(query, form, "tile"));
  request.tta = mode == "upscale-tta";
  return Settings{std::move(request), std::move(gpu)};
}

// The refusal of a photo that cannot be made ready: only a fault of its
// bytes is the client's; a stopped job or a failing system (memory, zlib,
// files) is not, and the answer says what failed.
Refusal photoFailure(const Error& failure) {
  if (failure.code == PhotoFault::arithmeticCoding) return refusal(400, arithmeticPhotoText);
  if (failure.code == PhotoFault::damaged) return refusal(400, damagedPhotoText);
  return refusal(500, failure.text);
}

// The photo checked and made ready: its size from the header alone, what
// else the header says, that its picture is whole (neither the decoder here
// nor the engine is to guess at a damaged one), and, when the engine needs
// it, turned upright into "input.png".
Step<Photo> preparePhoto(fs::path inputPath, std::stop_token stop) {
  Photo photo;
  {
    auto input = File::openRead(inputPath);
    if (!input) return refusal(500, input.error());
    auto size = readImageSize(*input);
    if (!size || std::uint64_t{size->width} * size->height > maxPixels)
      return refusal(400, badPhotoText);
    photo.size = *size;
    photo.facts = readPhotoFacts(*input);
    if (auto whole = checkPhotoWhole(*input, photo.facts, stop); !whole)
      return photoFailure(whole.failure());
  }
  photo.input = std::move(inputPath);
  if (!needsUpright(photo.facts)) return photo;
  fs::path converted = photo.input.parent_path() / "converted.png";
  auto written = writeUpright(photo.input, photo.facts.orientation, converted, {}, stop);
  if (!written) return photoFailure(written.failure());
  fs::path plain = photo.input.parent_path() / "input.png";
  std::error_code error;
  fs::rename(converted, plain, error);
  if (error) return refusal(500, "rename " + utf8(converted) + ": " + error.message());
  if (plain != photo.input) fs::remove(photo.input, error);
  photo.input = plain;
  photo.size = *written;
  return photo;
}

// The refusal of a run without a usable result: what happened, then the
// engine's last lines.
Refusal runRefusal(int status, std::string_view what, const EngineRun& run) {
  return refusal(status, std::string(what) + "\n" + joinLines(run.outputTail));
}

std::string resultFaultText(ResultFault fault, const ResultVerdict& verdict, ImageSize expected) {
  auto size = [](ImageSize s) {
    return std::to_string(s.width) + " × " + std::to_string(s.height);
  };
  switch (fault) {
    case ResultFault::wrongSize:
      return std::string(wrongSizeResultText) + " " + size(verdict.png->header.size) + " вместо " +
             size(expected) + ".";
    case ResultFault::black:
      return std::string(blackResultText);
    case ResultFault::transparent:
      return std::string(transparentResultText);
    case ResultFault::none:
    case ResultFault::incomplete:
      break;
  }
  return std::string(incompleteResultText);
}

// What one run of an engine came to: the result, or the refusal that ends the
// job unless another run is tried, with the failure in a few words for the board.
struct Attempt {
  std::optional<PngLayout> result;
  Refusal refused;
  std::string what;
  bool outOfMemory = false;
  bool systemFailed = false;                  // the tool's own failure, which no other run mends
  std::optional<int> tileRun = std::nullopt;  // the tile the engine says it ran, where it chose
};

// The run's failure in a few words: how a GPU that did not manage is named.
std::string failureWords(const EngineRun& run) {
  if (run.deviceLost) return "видеокарта потеряна (VK_ERROR_DEVICE_LOST)";
  if (run.outOfGpuMemory) return "не хватило памяти";
  std::string failure = run.failure.value_or("");
  if (!run.exit || *run.exit >= 65536) return "движок аварийно завершился (" + failure + ")";
  return "движок завершился с ошибкой (" + failure + ")";
}

// The result, judged whole, of the right size and visible. An engine can
// exit 0 without writing its result (its own decode errors do that): that
// is no success, and the board is left as it is.
Attempt judgeTheResult(const fs::path& resultPath, const Photo& photo, const EngineRun& run,
                       int scale) {
  if (!pathStatus(resultPath))
    return {std::nullopt,
            runRefusal(404, run.photoUnreadable ? unreadablePhotoText : noResultText, run),
            "движок не записал результат"};
  ImageSize expected{photo.size.width * static_cast<std::uint32_t>(scale),
                     photo.size.height * static_cast<std::uint32_t>(scale)};
  auto checked = checkResult(resultPath, expected, photo.input);
  // The system failed to read it: no other run would mend that.
  if (!checked) return {std::nullopt, runRefusal(500, checked.error(), run), {}, false, true};
  ResultVerdict& verdict = *checked;
  if (verdict.fault == ResultFault::none) return {std::move(*verdict.png), {}, {}};
  std::string what = verdict.fault == ResultFault::black ? "чёрное изображение"
                     : verdict.fault == ResultFault::transparent ? "прозрачное изображение"
                                                                 : "повреждённый результат";
  return {std::nullopt, runRefusal(500, resultFaultText(verdict.fault, verdict, expected), run),
          std::move(what)};
}

// One run of the engine for `gpu` on the photo, bound to the request's
// cancellation (a client that goes stops it), its lines on the board as
// they come after the line that names the device and the tile. A refusal
// here ends the job: the engine could not be started.
Step<Attempt> runOnce(const Photo& photo, const EngineRequest& request, std::string_view gpu,
                      std::optional<std::string_view> firstLine, std::stop_token stop) {
  const EngineKind kind = engineKindOf(gpu);
  auto engine = engineCommand(forDevice(request, gpu), kind);
  if (!engine) return refusal(500, engine.error());
  setStage(stageEngine, -1);
  auto pipe = OutputPipe::create();
  if (!pipe) return refusal(500, pipe.error());
  if (firstLine) keepLine(*firstLine);
  keepLine(startLine(gpu, request));
  auto process = Process::start(*engine, std::move(*pipe), stop);
  if (!process) return refusal(500, process.error());
  EngineRun run = followEngine(*process);
  Attempt attempt;
  attempt.outOfMemory = kind == EngineKind::processor ? run.exit == std::uint32_t{outOfMemoryStatus}
                                                      : run.outOfGpuMemory;
  if (kind == EngineKind::processor) attempt.tileRun = run.tileRun;
  if (run.failure) {
    attempt.refused = refusal(500, *run.failure + "\n" + joinLines(run.outputTail));
    attempt.what = failureWords(run);
    return attempt;
  }
  // The real engine can end well after its memory ran out, with a black or
  // partial result: the lines say why.
  Attempt judged = judgeTheResult(request.output, photo, run, request.scale);
  judged.outOfMemory = attempt.outOfMemory;
  if (!judged.result && kind == EngineKind::gpu && run.outOfGpuMemory)
    judged.what = failureWords(run);
  return judged;
}

// The engine's runs on the photo until one gives a usable result. When
// memory runs out the job tries again with a smaller tile, and says so on
// the board; at the smallest it answers a text that names memory. With
// gpu=auto a GPU that does not manage (out of memory, lost, crashed, a
// black or damaged result) hands the job to our engine on the processor.
Step<PngLayout> runEngine(const Photo& photo, const fs::path& resultPath, const Settings& settings,
                          std::stop_token stop) {
  // For gpu=auto the device is chosen first, and the board says which and why.
  DeviceChoice device = chooseDevice(settings.gpu, stop);
  std::string gpu = device.gpu;
  EngineRequest request = settings.request;
  request.output = resultPath;
  request.input = photo.input;
  std::optional<std::string> firstLine = device.reason;
  for (;;) {
    auto attempt = runOnce(photo, request, gpu, firstLine, stop);
    if (!attempt) return attempt.refused();
    if (attempt->result) return std::move(*attempt->result);
    if (stop.stop_requested() || attempt->systemFailed) return attempt->refused;
    const EngineKind kind = engineKindOf(gpu);
    std::error_code ignored;
    fs::remove(resultPath, ignored);
    if (attempt->outOfMemory) {
      // Our engine picks its own tile from the memory free when asked for 0:
      // the next try goes below the one it ran.
      if (request.tile == 0 && attempt->tileRun) request.tile = *attempt->tileRun;
      if (std::optional<int> smaller = smallerTile(kind, request.tile)) {
        firstLine = "Не хватило памяти, повтор с фрагментом " + std::to_string(*smaller);
        request.tile = *smaller;
        continue;
      }
      std::string memory =
          std::string(kind == EngineKind::processor ? cpuMemoryText : gpuMemoryText) + " " +
          std::to_string(request.tile) + ".";
      update(memory);
      attempt->refused.text =
          memory + "\n" + attempt->refused.text.substr(attempt->refused.text.find('\n') + 1);
      attempt->refused.status = 500;
    }
    if (kind == EngineKind::processor) return attempt->refused;
    if (settings.gpu == "auto" && !engineMissing(cpuDevice)) {
      firstLine = "Видеокарта не справилась: " + attempt->what + ", работает процессор";
      gpu = cpuDevice;
      request.tile = 0;
      continue;
    }
    if (settings.gpu != "auto") {
      update(otherDeviceText);
      attempt->refused.text += "\n" + std::string(otherDeviceText);
    }
    return attempt->refused;
  }
}

// The job up to its answer: the result to serve with the chunks it carries
// from the photo, or the refusal.
struct Success {
  fs::path result;
  std::vector<FilePiece> pieces;
};
Step<Success> runJob(http::Request& req, Job& job) {
  // Only a POST runs a job; while one runs, a second upload is refused
  // before its body is read.
  if (req.method != "POST") return refusal(405, postRequiredText);
  if (jobRunning()) return refusal(409, busyText);
  auto form = readForm(req);
  if (!form) return form.refused();
  job.form.emplace(std::move(*form));

  // The board, for a job that can run now; from here on it is given back on
  // every way out, last.
  if (!beginJob()) return refusal(409, busyText);
  job.board.emplace();
  auto workDir = createEngineWorkDir(jobFolderPrefix);
  if (!workDir) return refusal(500, workDir.error());
  job.workDir.emplace(std::move(*workDir));

  auto input = storePhoto(*job.form->file, *job.workDir);
  if (!input) return input.refused();
  auto settings = readSettings(req, *job.form);
  if (!settings) return settings.refused();
  auto photo = preparePhoto(*input, req.stopToken());
  if (!photo) return photo.refused();
  fs::path resultPath = job.workDir->path() / "result.png";
  auto result = runEngine(*photo, resultPath, *settings, req.stopToken());
  if (!result) return result.refused();
  // The photo's profile and metadata travel in the result, after its IHDR.
  return Success{resultPath, resultWithChunks(*result, metadataChunks(photo->facts))};
}

// The result handed to the answer in a folder of its own, and the job
// given back before a byte of it is written: its folder, its upload and
// last the board. A client that reads slowly or not at all then holds its
// answer and nothing else; the next job can start at once. Should the move
// fail, the answer keeps the job's whole folder instead.
TempDir handOver(Job& job, fs::path& result) {
  std::optional<TempDir> answer;
  if (auto own = TempDir::create(jobFolderPrefix)) {
    fs::path moved = own->path() / result.filename();
    std::error_code error;
    fs::rename(result, moved, error);
    if (!error) {
      answer.emplace(std::move(*own));
      result = std::move(moved);
    }
  }
  if (!answer) answer.emplace(std::move(*job.workDir));
  job.workDir.reset();
  job.form.reset();
  job.board.reset();
  return std::move(*answer);
}

}  // namespace

void up(http::Request& req, http::Response& res) {
  Job job;
  auto success = runJob(req, job);
  if (!success) {
    if (success.refused().closeConnection) res.closeAfterAnswer();
    http::sendError(res, success.refused().status, success.refused().text);
    return;
  }
  setStage(stageDone, 100);
  update(stageDone);
  TempDir answer = handOver(job, success->result);
  res.setHeader("Content-Type", "image/png");
  http::serveFile(req, res, success->result, success->pieces);
  // The answer's folder goes once its bytes are out or its client is gone.
}
