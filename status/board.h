#pragma once
// The status board: the one job that may run at a time, its stage, progress,
// last line and newest 80 lines. Every operation is one critical section of
// stateLock and calls no other operation inside it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t maxLogLines = 80;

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
  // The board as /status answers it (JSON and a line feed), as of one moment.
  std::string statusJson() const;

 private:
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
