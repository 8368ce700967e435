/*
 * Drives a StatusBoard through beginJob, setStage, update and endJob, then compares the JSON that
 * statusJson returns, either as a whole or one member at a time. Time comes from a hand-moved
 * clock, so elapsed and idle can be checked to the last digit. Expected values are JSON text, not
 * parsed numbers, so a change in number format or member order fails here too. The last test goes
 * through the free functions, which all act on one board shared by the whole process.
 */
#include "status/board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/http_client.h"

namespace {

using namespace std::chrono_literals;

// A board on a clock that moves only when the test says so.
struct ClockedBoard {
  StatusBoard::Clock::time_point now{};
  // The lambda reads now through this, so a ClockedBoard must stay where it was built. now is
  // declared first so that it is initialised before the board that reads it.
  StatusBoard board{[this] { return now; }};
};

// The text of one member of the /status answer, up to the next member.
std::string member(const std::string& json, const std::string& key) {
  const std::string opener = "\"" + key + "\":";
  const std::size_t start = json.find(opener);
  // No JSON value has this text, so an absent key fails the comparison.
  if (start == std::string::npos) return "<missing>";
  const std::size_t valueStart = start + opener.size();
  // Keys that can follow another one; busy comes first in the answer and needs no entry. A new
  // member must be added here, or the value before it would run on into it. A log line can't
  // imitate a key, because its quotes are escaped and a backslash then parts the comma from the
  // quote.
  static const char* const nextKeys[] = {
      ",\"elapsed\":", ",\"idle\":", ",\"logs\":", ",\"progress\":", ",\"stage\":", ",\"status\":"};
  // The end for the last member; searching backwards also leaves out the newline after the brace.
  std::size_t end = json.rfind('}');
  for (const char* next : nextKeys) {
    const std::size_t at = json.find(next, valueStart);
    if (at != std::string::npos && at < end) end = at;
  }
  return json.substr(valueStart, end - valueStart);
}

TEST(StatusBoard, StartsWaitingWithNoFigures) {
  ClockedBoard b;
  EXPECT_EQ(b.board.statusJson(), support::idleStatusJson);
}

TEST(StatusBoard, FollowsAJobFromBeginToEnd) {
  ClockedBoard b;
  b.now += 100s;  // the clock's zero must not matter
  ASSERT_TRUE(b.board.beginJob());
  EXPECT_EQ(b.board.statusJson(),
            "{\"busy\":true,\"elapsed\":0,\"idle\":0,\"logs\":null,\"progress\":-1,"
            "\"stage\":\"Подготовка\",\"status\":\"Загрузка файла\"}\n");

  b.now += 1500ms;
  b.board.setStage(stageEngine, -1);
  // The update lands 1.5 + 10.5483311 = 12.0483311 s into the job. The next 0.25 s bring elapsed
  // to 12.2983311, while idle counts from the update alone.
  b.now += 10s + 548331100ns;
  b.board.update("12.5%");
  b.now += 250ms;
  EXPECT_EQ(b.board.statusJson(),
            "{\"busy\":true,\"elapsed\":12.2983311,\"idle\":0.25,\"logs\":[\"12.5%\"],"
            "\"progress\":12.5,\"stage\":\"Нейросеть\",\"status\":\"12.5%\"}\n");

  // A second upload is refused and changes nothing, lastActivityAt included.
  const std::string held = b.board.statusJson();
  EXPECT_FALSE(b.board.beginJob());
  // idle stood at 0.25 in held, so a refused call that touched the activity time would show up as
  // 0.
  EXPECT_EQ(b.board.statusJson(), held);

  b.board.setStage(stageDone, 100);
  b.board.endJob();
  b.now += 2s;
  // elapsed keeps counting after endJob: 12.2983311 + 2. The last line stays as the status, since
  // neither setStage nor endJob replaces it.
  EXPECT_EQ(b.board.statusJson(),
            "{\"busy\":false,\"elapsed\":14.2983311,\"idle\":2,\"logs\":[\"12.5%\"],"
            "\"progress\":100,\"stage\":\"Готово\",\"status\":\"12.5%\"}\n");

  // The next job starts from a clean slate.
  ASSERT_TRUE(b.board.beginJob());
  EXPECT_EQ(b.board.statusJson(),
            "{\"busy\":true,\"elapsed\":0,\"idle\":0,\"logs\":null,\"progress\":-1,"
            "\"stage\":\"Подготовка\",\"status\":\"Загрузка файла\"}\n");
}

TEST(StatusBoard, WritesElapsedTimeInItsShortestForm) {
  struct Case {
    std::chrono::nanoseconds span;
    const char* expected;
  };
  // The exponent form starts below 0.000001. The last case needs 16 significant digits, so output
  // cut to fewer would lose the nanosecond.
  const Case cases[] = {
      {1ns, "1e-9"},
      {100ns, "1e-7"},
      {1us, "0.000001"},
      {37500ms, "37.5"},
      {12s + 48331100ns, "12.0483311"},
      {1000000s + 1ns, "1000000.000000001"},
  };
  for (const Case& c : cases) {
    ClockedBoard b;
    b.board.beginJob();
    b.now += c.span;
    const std::string json = b.board.statusJson();
    EXPECT_EQ(member(json, "elapsed"), c.expected);
    EXPECT_EQ(member(json, "idle"), c.expected);
  }
}

// One call on the board and the progress text expected after it. An empty stage selects update, so
// a setStage with an empty name can't be written as a step.
struct Step {
  std::string stage;  // when set, a setStage with value
  double value = 0;
  std::string line;  // otherwise an update with this line
  std::string progress;
};
Step stageStep(std::string_view name, double value, std::string progress) {
  return {std::string(name), value, "", std::move(progress)};
}
Step lineStep(std::string line, std::string progress) {
  return {"", 0, std::move(line), std::move(progress)};
}

TEST(StatusBoard, PercentagesRaiseTheNeuralStageOnly) {
  const std::string neural(stageEngine);
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The first number standing directly before a percent sign counts, and only if it beats the
  // current value: "5% then 50%" leaves 10, as the 5 is what gets compared. Values over 100 are
  // ignored, not clamped, so 101% leaves -1. A number too large for a double is ignored as well,
  // while one too small becomes 0 and still beats -1.
  const Case cases[] = {
      {"rises only",
       {stageStep(neural, -1, "-1"), lineStep("0.00%", "0"), lineStep("12.5%", "12.5"),
        lineStep("7%", "12.5"), lineStep("100%", "100"), lineStep("150%", "100")}},
      {"first percentage only", {stageStep(neural, 10, "10"), lineStep("5% then 50%", "10")}},
      {"digits before the point", {stageStep(neural, -1, "-1"), lineStep(".5%", "5")}},
      {"no match", {stageStep(neural, -1, "-1"), lineStep("45 %", "-1"), lineStep("45.%", "-1")}},
      {"comma as decimal point", {stageStep(neural, -1, "-1"), lineStep("12,34%", "12.34")}},
      {"reset by setStage",
       {stageStep(neural, -1, "-1"), lineStep("100%", "100"), stageStep(neural, -1, "-1"),
        lineStep("3%", "3")}},
      {"over 100 on a reset stage", {stageStep(neural, -1, "-1"), lineStep("101%", "-1")}},
      {"too long to represent",
       {stageStep(neural, -1, "-1"), lineStep("1" + std::string(400, '0') + "%", "-1"),
        lineStep(std::string(64 * 1024, '9') + "%", "-1")}},
      {"too small to tell from zero",
       {stageStep(neural, -1, "-1"), lineStep("0." + std::string(400, '0') + "1%", "0")}},
      {"preparation", {stageStep(stagePreparing, -1, "-1"), lineStep("50%", "-1")}},
      {"done", {stageStep(stageDone, 100, "100"), lineStep("50%", "100")}},
      {"stage compared byte for byte", {stageStep("нейросеть", -1, "-1"), lineStep("5%", "-1")}},
  };
  for (const Case& c : cases) {
    ClockedBoard b;
    b.board.beginJob();
    // Kept across steps, so that each update is checked to leave the last stage set in place.
    std::string stage;
    for (const Step& step : c.steps) {
      if (!step.stage.empty()) {
        stage = step.stage;
        b.board.setStage(step.stage, step.value);
      } else {
        b.board.update(step.line);
        EXPECT_EQ(member(b.board.statusJson(), "stage"), "\"" + stage + "\"") << c.name;
        EXPECT_EQ(member(b.board.statusJson(), "status"), "\"" + step.line + "\"") << c.name;
      }
      EXPECT_EQ(member(b.board.statusJson(), "progress"), step.progress)
          << c.name << ", after " << (step.stage.empty() ? step.line : step.stage);
    }
  }
}

TEST(StatusBoard, KeepsTheNewestEightyLines) {
  // Counts on both sides of 80 and of 160, where dropping old lines could go wrong by one.
  for (int count : {1, 80, 81, 159, 160, 161, 250}) {
    ClockedBoard b;
    b.board.beginJob();
    for (int i = 1; i <= count; ++i) b.board.update("line " + std::to_string(i));
    std::string expected = "[";
    // With 81 lines this starts at 2 and gives 2 to 81, eighty in all.
    for (int i = std::max(1, count - 79); i <= count; ++i)
      expected += (i > std::max(1, count - 79) ? ",\"line " : "\"line ") + std::to_string(i) + "\"";
    expected += "]";
    const std::string json = b.board.statusJson();
    EXPECT_EQ(member(json, "logs"), expected) << count << " lines";
    EXPECT_EQ(member(json, "status"), "\"line " + std::to_string(count) + "\"");
  }
}

TEST(StatusBoard, EscapesLinesAsEveryJsonAnswerDoes) {
  ClockedBoard b;
  // E2 80 A8 is U+2028, valid UTF-8 but escaped all the same; the lone FF is not valid and turns
  // into U+FFFD. The Cyrillic passes through as it is.
  b.board.update("<b>\"x\" & y\\z\t\x01\xE2\x80\xA8\xFF Этап");
  const std::string json = b.board.statusJson();
  const std::string escaped = R"("\u003cb\u003e\"x\" \u0026 y\\z\t\u0001\u2028\ufffd Этап")";
  EXPECT_EQ(member(json, "status"), escaped);
  EXPECT_EQ(member(json, "logs"), "[" + escaped + "]");
  // Updates work without a job; the clocks stay unset until the first one.
  EXPECT_EQ(member(json, "busy"), "false");
  EXPECT_EQ(member(json, "elapsed"), "0");
  EXPECT_EQ(member(json, "idle"), "0");
}

// One test, so the process board's history is known.
TEST(ProcessBoard, FollowsTheFreeFunctions) {
  EXPECT_EQ(board().statusJson(), support::idleStatusJson);
  ASSERT_TRUE(beginJob());
  EXPECT_FALSE(beginJob());
  // Without this stage the 42% below would leave progress at -1.
  setStage(stageEngine, -1);
  update("42%");
  endJob();
  const std::string json = board().statusJson();
  EXPECT_EQ(member(json, "busy"), "false");
  EXPECT_EQ(member(json, "progress"), "42");
  EXPECT_EQ(member(json, "logs"), "[\"42%\"]");
}

}  // namespace
