// POST "/up" with engines that fail, played by the scripted engine: memory
// that runs out leads to smaller tiles, and a GPU that does not manage under
// "Авто" to our engine on the processor; each case with its answer and the
// lines the board keeps.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_contract/engine_request.h"
#include "jobs/device_choice.h"
#include "jobs/upload.h"
#include "platform/system.h"
#include "support/app.h"
#include "support/http_client.h"
#include "support/pictures.h"

namespace {

// Our engine when its memory runs out at -t `tile`, as nalumir-cpu ends
// then, saying the tile it ran.
std::string cpuOutOfMemoryAt(const std::string& tile, const std::string& ran) {
  // Both lines carry the same "if -t" guard, so at another tile the script falls through to what
  // follows. That lets calls be chained: cpuOutOfMemoryAt("0", "512") + cpuOutOfMemoryAt("256",
  // "256") + oursWorks fails at 0 and at 256 and succeeds at 128.
  return "if -t " + tile + " print " + std::string(outOfMemoryLine) + ran + "\nif -t " + tile +
         " exit " + std::to_string(outOfMemoryStatus) + "\n";
}

// Each case gives both engines a script, sends one upload and checks three things: the answer, the
// order of the lines on the board, and that the job left nothing behind.
TEST(EngineFailures, MemoryAndGpuFailuresEndWithAResultWhereOneCanBeHad) {
  // Declared before the app that runs from it, so it is destroyed after the app.
  support::AppFolder folder;
  folder.addCpuEngine();
  folder.addGpuCheck();
  // The closing "end" makes this a whole device list. Without it the check would count as naming
  // no GPU, and "auto" would go straight to the processor.
  folder.setGpuCheckScript("print device discrete Fake GPU\nprint end\n");
  support::RunningApp app(folder);
  // The size matters below: 24 × 16 enlarged four times is the 96 × 64 expected of a good answer.
  const std::string jpeg = support::makeJpeg(24, 16);
  // The core count differs between machines, so the expected text is built from the same functions
  // as the real line. Each case appends its tile.
  const std::string processor =
      "Запуск на процессоре (" + coresText(static_cast<unsigned>(usableCores())) + "), фрагмент ";
  const std::string gpuChosen = "Авто: найдена видеокарта Fake GPU, работает движок Vulkan";
  // A fallback line is this, then the reason, then onProcessor, joined into one log entry.
  const std::string gave = "Видеокарта не справилась: ";
  const std::string onProcessor = ", работает процессор";
  const std::string retry = "Не хватило памяти, повтор с фрагментом ";
  struct Case {
    const char* what;
    std::string gpu, tile;
    std::string real, ours;  // the engines' scripts
    int status;
    std::string answerStart;               // of the body; a PNG of 4 × the size when 200
    std::vector<std::string> lines;        // the board's log holds them, in this order
    std::vector<std::string> absent = {};  // and not these
  };
  // Each working script prints its own word before the result, so the log shows which engine made
  // the picture.
  const std::string oursWorks = "print ours\nresult\n";
  const std::string realWorks = "print real\nresult\n";
  // An engine that should stay idle mostly gets "exit 9", so running it by mistake spoils the
  // case. Where a GPU is chosen by number, our engine would work instead, so a wrong fallback
  // would show as 200 in place of 500. After a GPU fails under "auto", the processor starts at
  // tile 0 whatever tile was asked: the lost GPU ran at 32, yet the next line says 0.
  const Case cases[] = {
      {"ours out of memory at its own tile and at 256",
       "cpu",
       "0",
       "exit 9\n",
       cpuOutOfMemoryAt("0", "512") + cpuOutOfMemoryAt("256", "256") + oursWorks,
       200,
       "",
       {processor + "0", "out of memory at tile 512", retry + "256", processor + "256",
        retry + "128", processor + "128", "ours"}},
      {"ours out of memory at 256, its own choice on a small machine",
       "cpu",
       "0",
       "exit 9\n",
       cpuOutOfMemoryAt("0", "256") + cpuOutOfMemoryAt("256", "256") + oursWorks,
       200,
       "",
       {processor + "0", "out of memory at tile 256", retry + "128", processor + "128", "ours"},
       {processor + "256"}},
      {"ours out of memory at every tile",
       "cpu",
       "256",
       "exit 9\n",
       "print out of memory at tile\nexit 75\n",
       500,
       std::string(cpuMemoryText) + " 128.\nout of memory at tile\n",
       {processor + "256", retry + "128", processor + "128", std::string(cpuMemoryText) + " 128."}},
      {"the real engine out of memory at 0 only",
       "auto",
       "0",
       "if -t 0 print vkAllocateMemory failed -2\nif -t 0 exit 1\n" + realWorks,
       "exit 9\n",
       200,
       "",
       {gpuChosen, "Запуск GPU auto, фрагмент 0", retry + "256", "Запуск GPU auto, фрагмент 256",
        "real"}},
      {"a GPU out of memory at every tile",
       "auto",
       "128",
       "print vkAllocateMemory failed -2\nexit 1\n",
       oursWorks,
       200,
       "",
       {gpuChosen, "Запуск GPU auto, фрагмент 128", retry + "64", retry + "32",
        gave + "не хватило памяти" + onProcessor, processor + "0", "ours"}},
      {"a GPU lost",
       "auto",
       "32",
       "print vkQueueSubmit failed VK_ERROR_DEVICE_LOST\nexit 1\n",
       oursWorks,
       200,
       "",
       {gave + "видеокарта потеряна (VK_ERROR_DEVICE_LOST)" + onProcessor, processor + "0",
        "ours"}},
      {"a crash",
       "auto",
       "0",
       "crash\n",
       oursWorks,
       200,
       "",
       {gpuChosen, "Запуск GPU auto, фрагмент 0", processor + "0", "ours"}},
      {"a black result",
       "auto",
       "0",
       "black\n",
       oursWorks,
       200,
       "",
       {gave + "чёрное изображение" + onProcessor, processor + "0", "ours"}},
      {"a damaged result",
       "auto",
       "0",
       "truncated\n",
       oursWorks,
       200,
       "",
       {gave + "повреждённый результат" + onProcessor, processor + "0", "ours"}},
      {"no result",
       "auto",
       "0",
       "exit 0\n",
       oursWorks,
       200,
       "",
       {gave + "движок не записал результат" + onProcessor, processor + "0", "ours"}},
      {"a failing GPU, then ours failing too",
       "auto",
       "0",
       "exit 1\n",
       "print broken\nexit 1\n",
       500,
       "exit status 1\nbroken\n",
       {gave + "движок завершился с ошибкой (exit status 1)" + onProcessor, processor + "0",
        "broken"}},
      {"a GPU chosen by number that fails",
       "0",
       "0",
       "print failed\nexit 1\n",
       oursWorks,
       500,
       "exit status 1\nfailed\n" + std::string(otherDeviceText) + "\n",
       {"Запуск GPU 0, фрагмент 0", "failed", std::string(otherDeviceText)}},
      {"a GPU chosen by number out of memory at every tile",
       "1",
       "64",
       "print vkAllocateMemory failed -2\nblack\n",
       oursWorks,
       500,
       std::string(gpuMemoryText) + " 32.\nvkAllocateMemory failed -2\n" +
           std::string(otherDeviceText) + "\n",
       {"Запуск GPU 1, фрагмент 64", retry + "32", "Запуск GPU 1, фрагмент 32",
        std::string(gpuMemoryText) + " 32.", std::string(otherDeviceText)}},
  };
  // One running app serves all the cases; only the two scripts change, and they must be in place
  // before the upload.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    folder.setEngineScript(c.real);
    folder.setCpuEngineScript(c.ours);
    auto answer = support::request(
        app.port(), support::uploadRequest({{"mode", "upscale"}, {"gpu", c.gpu}, {"tile", c.tile}},
                                           {{"photo", "x.jpg", jpeg}}));
    // The log and the job's folders are looked at only once the board is idle. A timeout here ends
    // the whole test, not just this case.
    ASSERT_TRUE(support::waitForIdleBoard(app.port()));
    if (c.status == 200) {
      EXPECT_TRUE(support::isPngOfSize(answer, 96, 64)) << answer.body;
    } else {
      EXPECT_EQ(answer.status, c.status);
      EXPECT_TRUE(answer.body.starts_with(c.answerStart)) << answer.body;
    }
    std::string board = support::statusOf(app.port());
    // Each search starts at the previous match, which enforces the order. A line that is not found
    // leaves the position alone, so the later lines are still checked.
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      // The quotes make the match a whole log entry: a bare "failed" would also be found inside
      // "vkAllocateMemory failed -2".
      std::size_t found = board.find("\"" + line + "\"", at);
      EXPECT_NE(found, std::string::npos) << line << " in order in " << board;
      if (found != std::string::npos) at = found;
    }
    // Searched from the start of the board. The line barred in the second case is one the first
    // case expects, so this also relies on the log not carrying over from job to job.
    for (const std::string& line : c.absent)
      EXPECT_EQ(board.find("\"" + line + "\""), std::string::npos) << line << " in " << board;
    // Holds for failed jobs as well as for those that gave a picture.
    EXPECT_TRUE(support::jobLeftNothing(app));
  }
}

}  // namespace
