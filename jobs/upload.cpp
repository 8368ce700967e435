#include "jobs/upload.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "http/serve_file.h"
#include "http/url.h"
#include "jobs/engine.h"
#include "jobs/image_info.h"
#include "jobs/limits.h"
#include "jobs/lines.h"
#include "jobs/multipart.h"
#include "jobs/photo_check.h"
#include "jobs/photo_facts.h"
#include "jobs/result_check.h"
#include "jobs/upright.h"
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

std::string_view tileRule(std::string_view field) {
  for (std::string_view tile : {"0", "32", "64", "128", "256"})
    if (field == tile) return tile;
  return "0";
}

std::string gpuRule(std::string_view field) {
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

// The Content-Length the client declares, if any; past the range of the
// type it reads as the largest value.
std::optional<std::uint64_t> declaredLength(const http::Request& req) {
  auto text = req.header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The request body, failing once more than `limit` bytes have come, or
// before the first byte when the client declares more than that.
BodyReader limitedBody(http::Request& req, std::uint64_t limit) {
  if (auto declared = declaredLength(req); declared && *declared > limit)
    return [](std::span<char>) -> Result<std::size_t> { return http::bodyTooLarge(); };
  return
      [&req, limit, total = std::uint64_t{0}](std::span<char> into) mutable -> Result<std::size_t> {
        // Ask for one byte past the limit so that an oversized body is noticed.
        std::uint64_t allowed = limit + 1 - total;
        if (into.size() > allowed) into = into.first(static_cast<std::size_t>(allowed));
        auto got = req.readBody(into);
        if (!got) return got;
        total += *got;
        if (total > limit) return http::bodyTooLarge();
        return got;
      };
}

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
  std::deque<std::string> outputTail;
  bool outOfGpuMemory = false;   // a line said so
  bool photoUnreadable = false;  // a line said the engine could not decode the photo
};

// Reads the engine's output to its end, line by line, each line to the board
// as soon as it is read, then waits for the exit.
EngineRun followEngine(Process& engine) {
  EngineRun run;
  auto record = [&run](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (line.empty()) return;
    update(line);
    run.outOfGpuMemory = run.outOfGpuMemory || saysOutOfGpuMemory(line);
    run.photoUnreadable =
        run.photoUnreadable || (line.find("decode image") != std::string_view::npos &&
                                line.find("failed") != std::string_view::npos);
    run.outputTail.emplace_back(line);
    if (run.outputTail.size() > outputTailLines) run.outputTail.pop_front();
  };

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
          if (!dropping) record(rest.substr(0, maxLineBytes));
          dropping = true;
          used = pending.size();
        }
        break;
      }
      if (!dropping) record(*split.line);
      dropping = false;
      used += split.advance;
    }
    pending.erase(0, used);
  }

  auto exit = engine.wait();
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

// The error answer of a run without a usable result: what happened, then
// the engine's last lines.
void sendRunError(http::Response& res, int status, std::string_view what, const EngineRun& run) {
  http::sendError(res, status, std::string(what) + "\n" + joinLines(run.outputTail));
}

// Puts the photo upright and plain as the input file "input.png" when the
// engine needs that; the photo's upright size.
Result<ImageSize> prepareInput(fs::path& inputPath, ImageSize stored, const PhotoFacts& facts,
                               std::stop_token stop) {
  if (!needsUpright(facts)) return stored;
  fs::path converted = inputPath.parent_path() / "converted.png";
  auto written = writeUpright(inputPath, facts.orientation, converted, {}, stop);
  if (!written) return written.failure();
  fs::path plain = inputPath.parent_path() / "input.png";
  std::error_code error;
  fs::rename(converted, plain, error);
  if (error) return Error{"rename " + utf8(converted) + ": " + error.message(), error};
  if (plain != inputPath) fs::remove(inputPath, error);
  inputPath = plain;
  return *written;
}

// The answer to a photo that cannot be made ready: a damaged photo is the
// client's, a stopped job or a failing system is not.
void sendPhotoFailure(http::Response& res, const Error& failure) {
  if (failure.code)
    http::sendError(res, 500, failure.text);
  else
    http::sendError(res, 400, damagedPhotoText);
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

}  // namespace

void up(http::Request& req, http::Response& res) {
  // Only a POST runs a job.
  if (req.method != "POST") {
    http::sendError(res, 405, postRequiredText);
    return;
  }
  // While a job runs, a second upload is refused before its body is read.
  if (jobRunning()) {
    http::sendError(res, 409, busyText);
    return;
  }
  // Declared first, so that the board is given back last, after the form.
  std::optional<BoardHold> board;

  // The form, under the body limit, before the board is taken: an
  // upload that is slow or stalls holds its own connection and nothing else.
  auto contentType = req.header("Content-Type").value_or("");
  auto form = parseMultipartForm(contentType, limitedBody(req, jobLimits().uploadBytes), "photo",
                                 tempRoot());
  if (!form) {
    if (form.errorCode() == http::Failure::bodyTooLarge) res.closeAfterAnswer();
    http::sendError(res, 400, form.error());
    return;
  }
  UploadedFile& photo = *form->file;

  // The board, for a job that can run now. From here on it is given back on
  // every way out, last.
  if (!beginJob()) {
    http::sendError(res, 409, busyText);
    return;
  }
  board.emplace();

  // The job's own folder.
  auto workDir = createEngineWorkDir(jobFolderPrefix);
  if (!workDir) {
    http::sendError(res, 500, workDir.error());
    return;
  }

  // The client's file name must say JPG or PNG.
  std::string extension = uploadExtension(photo.fileName);
  if (extension != ".jpg" && extension != ".jpeg" && extension != ".png") {
    http::sendError(res, 400, notJpegOrPngText);
    return;
  }

  // The photo as the input file.
  fs::path inputPath = workDir->path() / ("input" + extension);
  if (auto stored = storeInput(photo, inputPath); !stored) {
    http::sendError(res, 500, stored.error());
    return;
  }

  // The engine must be installed.
  if (!pathStatus(enginePath())) {
    http::sendError(res, 503, engineMissingMessage());
    return;
  }

  // The mode.
  auto query = parseQuery(req.query);
  std::string mode = field(query, *form, "mode");
  if (mode != "upscale" && mode != "upscale-tta") {
    http::sendError(res, 400, unsupportedModeText);
    return;
  }

  // Where the result goes, the tile size and the GPU.
  fs::path resultPath = workDir->path() / "result.png";
  std::string tile(tileRule(field(query, *form, "tile")));
  std::string gpu = gpuRule(field(query, *form, "gpu"));

  // The size check, from the header alone; then what else the header says.
  ImageSize photoSize;
  PhotoFacts facts;
  {
    auto input = File::openRead(inputPath);
    if (!input) {
      http::sendError(res, 500, input.error());
      return;
    }
    auto size = readImageSize(*input);
    if (!size || std::uint64_t{size->width} * size->height > maxPixels) {
      http::sendError(res, 400, badPhotoText);
      return;
    }
    photoSize = *size;
    facts = readPhotoFacts(*input);
    // A photo cut short, or with more data than its picture, goes no
    // further: neither the decoder here nor the engine is to guess.
    if (auto whole = checkPhotoWhole(*input, req.stopToken()); !whole) {
      sendPhotoFailure(res, whole.failure());
      return;
    }
  }
  // The engine gets the photo upright, in a form it reads; the input file
  // then holds that.
  auto prepared = prepareInput(inputPath, photoSize, facts, req.stopToken());
  if (!prepared) {
    sendPhotoFailure(res, prepared.failure());
    return;
  }
  photoSize = *prepared;

  // The engine's command line.
  auto engine = engineCommand({.input = inputPath,
                               .output = resultPath,
                               .tile = tile,
                               .tta = mode == "upscale-tta",
                               .gpu = gpu});
  if (!engine) {
    http::sendError(res, 500, engine.error());
    return;
  }

  // The engine, bound to the request's cancellation: a client that goes
  // stops it.
  setStage(stageEngine, -1);
  auto pipe = OutputPipe::create();
  if (!pipe) {
    http::sendError(res, 500, pipe.error());
    return;
  }
  update("Запуск GPU " + gpu + ", фрагмент " + tile);
  auto process = Process::start(*engine, std::move(*pipe), req.stopToken());
  if (!process) {
    http::sendError(res, 500, process.error());
    return;
  }

  // Its lines to the board as they come, then its exit.
  EngineRun run = followEngine(*process);
  if (run.outOfGpuMemory) update(gpuMemoryText);
  if (run.failure) {
    http::sendError(res, 500, *run.failure + "\n" + joinLines(run.outputTail));
    return;
  }

  // Success, once the result is judged whole, of the right size and
  // visible. An engine can exit 0 without writing its result (its own
  // decode errors do that): that is no success, and the board is left as is.
  if (!pathStatus(resultPath)) {
    sendRunError(res, 404, run.photoUnreadable ? unreadablePhotoText : noResultText, run);
    return;
  }
  ImageSize expected{photoSize.width * 4, photoSize.height * 4};
  ResultVerdict verdict = judgeResult(resultPath, expected, inputPath);
  if (verdict.fault != ResultFault::none) {
    sendRunError(res, 500, resultFaultText(verdict.fault, verdict, expected), run);
    return;
  }
  setStage(stageDone, 100);
  update(stageDone);
  res.setHeader("Content-Type", "image/png");
  // The photo's profile and metadata travel in the result, after its IHDR.
  http::serveFile(req, res, resultPath, resultWithChunks(*verdict.png, metadataChunks(facts)));
  // workDir, the upload and finally the board go as this scope ends.
}
