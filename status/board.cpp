#include "status/board.h"

#include <utility>

#include "status/json.h"
#include "status/patterns.h"

namespace {

// Whole seconds plus the remaining nanoseconds, so that long runs keep
// their nanosecond digits.
double secondsSince(StatusBoard::Clock::time_point from, StatusBoard::Clock::time_point to) {
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto rest = span - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

}  // namespace

StatusBoard::StatusBoard() : StatusBoard([] { return Clock::now(); }) {}

StatusBoard::StatusBoard(Now clock) : readClock(std::move(clock)) {}

bool StatusBoard::beginJob() {
  std::lock_guard lock(stateLock);
  if (busy) return false;
  busy = true;
  status = "Загрузка файла";
  stage = stagePreparing;
  progress = -1;
  logsPresent = false;
  logs.clear();
  logsBegin = 0;
  const Clock::time_point startedAt = readClock();
  jobStartedAt = startedAt;
  lastActivityAt = startedAt;
  tail.reset();
  return true;
}

void StatusBoard::endJob() {
  std::lock_guard lock(stateLock);
  busy = false;
}

bool StatusBoard::held() const {
  std::lock_guard lock(stateLock);
  return busy;
}

void StatusBoard::setStage(std::string_view name, double value) {
  std::lock_guard lock(stateLock);
  stage = name;
  progress = value;
  lastActivityAt = readClock();
  tail.reset();
}

void StatusBoard::update(std::string_view line) {
  std::lock_guard lock(stateLock);
  status = line;
  lastActivityAt = readClock();
  tail.reset();
  appendLogLine(line);
  // Within the neural stage the figure only rises; the first percentage
  // after a reset to -1 sets it whatever its size.
  const std::optional<double> percent = percentPattern.firstValue(line);
  if (percent && *percent >= 0 && *percent <= 100 && stage == stageEngine &&
      (progress < 0 || *percent > progress))
    progress = *percent;
}

// The oldest line goes by advancing logsBegin; the dead prefix is dropped in
// one go once it is as long as the window, so each append costs O(1)
// amortised and the vector never exceeds twice the window.
void StatusBoard::appendLogLine(std::string_view line) {
  logsPresent = true;
  logs.emplace_back(line);
  if (logs.size() - logsBegin > maxLogLines) ++logsBegin;
  if (logsBegin >= maxLogLines) {
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logsBegin));
    logsBegin = 0;
  }
}

std::shared_ptr<const std::string> StatusBoard::encodedTail() const {
  if (tail) return tail;
  std::string out;
  out.reserve(128);
  out += ",\"logs\":";
  if (!logsPresent) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = logsBegin; i < logs.size(); ++i) {
      if (i > logsBegin) out += ',';
      appendJsonString(out, logs[i]);
    }
    out += ']';
  }
  out += ",\"progress\":";
  appendJsonNumber(out, progress);
  out += ",\"stage\":";
  appendJsonString(out, stage);
  out += ",\"status\":";
  appendJsonString(out, status);
  out += "}\n";
  tail = std::make_shared<const std::string>(std::move(out));
  return tail;
}

std::string StatusBoard::statusJson() const {
  bool wasBusy = false;
  double elapsed = 0;
  double idle = 0;
  std::shared_ptr<const std::string> rest;
  {
    std::lock_guard lock(stateLock);
    wasBusy = busy;
    if (jobStartedAt) {
      const Clock::time_point now = readClock();
      elapsed = secondsSince(*jobStartedAt, now);
      idle = secondsSince(*lastActivityAt, now);
    }
    rest = encodedTail();
  }
  std::string out;
  out.reserve(64 + rest->size());
  out += wasBusy ? "{\"busy\":true" : "{\"busy\":false";
  out += ",\"elapsed\":";
  appendJsonNumber(out, elapsed);
  out += ",\"idle\":";
  appendJsonNumber(out, idle);
  out += *rest;
  return out;
}

StatusBoard& board() {
  static StatusBoard processBoard;
  return processBoard;
}

bool beginJob() {
  return board().beginJob();
}
void endJob() {
  board().endJob();
}
bool jobRunning() {
  return board().held();
}
void setStage(std::string_view name, double value) {
  board().setStage(name, value);
}
void update(std::string_view line) {
  board().update(line);
}
