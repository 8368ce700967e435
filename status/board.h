#pragma once
// The status board: the one job that may run at a time, its stage, progress,
// last line and newest 80 lines. Every operation is one critical section of
// stateLock and calls no other operation inside it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t maxLogLines = 80;
// A job's kept lines: the device choice, and a start line and a retry line
// for each smaller tile of both engines, with room to spare.
inline constexpr std::size_t maxKeptLines = 24;

// The stages a job passes through, compared byte for byte: the board raises
// progress from engine lines only while the stage is stageEngine.
inline constexpr std::string_view stageIdle = "Ожидание";
inline constexpr std::string_view stagePreparing = "Подготовка";
inline constexpr std::string_view stageEngine = "Нейросеть";
inline constexpr std::string_view stageDone = "Готово";

class StatusBoard {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  StatusBoard();
  // Tests hand in their own clock.
  explicit StatusBoard(Now clock);

  bool beginJob();
  void endJob();
  // Whether a job holds the board at this moment.
  bool held() const;
  void setStage(std::string_view name, double value);
  void update(std::string_view line);
  // A line as update records it that also stays in the log for the rest of
  // the job, however many lines follow: the lines that say what runs and why
  // (at most maxKeptLines; beyond that the oldest one leaves with its turn).
  void keepLine(std::string_view line);
  // The board as /status answers it (JSON and a line feed), as of one moment.
  std::string statusJson() const;

 private:
  void recordLine(std::string_view line);  // update's work, under the lock
  void appendLogLine(std::string_view line);
  // Everything after "idle", which changes only with the job: encoded once
  // per change and shared by every read until the next, as the page and
  // other pollers read far more often than the engine writes.
  std::shared_ptr<const std::string> encodedTail() const;

  const Now readClock;
  mutable std::mutex stateLock;
  bool busy = false;
  std::string stage{stageIdle};
  double progress = -1;
  std::string status;
  bool logsPresent = false;
  std::vector<std::string> logs;  // lines [logsBegin, end) are live
  std::size_t logsBegin = 0;
  std::uint64_t linesAppended = 0;  // this job's lines, the first numbered 0
  struct KeptLine {
    std::uint64_t number;
    std::string text;
  };
  std::vector<KeptLine> kept;  // oldest first
  std::optional<Clock::time_point> jobStartedAt;
  std::optional<Clock::time_point> lastActivityAt;
  mutable std::shared_ptr<const std::string> tail;  // null once stale
};

// The process-wide board.
StatusBoard& board();

bool beginJob();
void endJob();
// Whether a job holds the board: a hint, true or false the moment after;
// beginJob alone decides who takes it.
bool jobRunning();
void setStage(std::string_view name, double value);
void update(std::string_view line);
void keepLine(std::string_view line);
