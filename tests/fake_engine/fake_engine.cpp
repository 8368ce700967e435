// A stand-in for the upscaling engine that keeps the engine's contract:
// it writes its lines to standard error and, when told to, the PNG named by
// "-o" (the "-i" image enlarged four times).
//
// It follows the script in the file "fake-script" in its working directory
// (the engine folder), one command per line:
//   print TEXT     TEXT and a line feed (escapes: \r \n \t \\ \xHH)
//   raw TEXT       TEXT alone, same escapes
//   long N         N bytes of 'x' with no line break
//   sleep MS       pause
//   result         write the result PNG
//   args FILE      write the arguments, one per line, to FILE
//   pid FILE       write the process id to FILE
//   append FILE T  append the line T to FILE (one write, so runs side by
//                  side keep their lines whole)
//   env NAME       the line "NAME=VALUE", or "NAME unset"
//   exit N         end with exit code N
//   crash          end through abort()
// Without a script it prints a device line and a few percentages, writes the
// result and exits 0. Reaching the end of a script exits 0.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <process.h>

#include "platform/win32.h"
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <stb_image.h>
#include <stb_image_write.h>

namespace {

std::vector<std::string> arguments;

std::string argumentAfter(const std::string& flag) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == flag) return arguments[i + 1];
  return {};
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'r')
      out += '\r';
    else if (c == 'n')
      out += '\n';
    else if (c == 't')
      out += '\t';
    else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += c;
  }
  return out;
}

void emit(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

bool writeResult() {
  int width = 0, height = 0, channels = 0;
  unsigned char* input = stbi_load(argumentAfter("-i").c_str(), &width, &height, &channels, 4);
  if (!input) {
    emit("decode image " + argumentAfter("-i") + " failed\n");
    return false;
  }
  int scale = 4;
  std::vector<unsigned char> output(static_cast<std::size_t>(width * scale) * height * scale * 4);
  for (int y = 0; y < height * scale; ++y)
    for (int x = 0; x < width * scale; ++x)
      for (int c = 0; c < 4; ++c)
        output[(static_cast<std::size_t>(y) * width * scale + x) * 4 + c] =
            input[(static_cast<std::size_t>(y / scale) * width + x / scale) * 4 + c];
  stbi_image_free(input);
  return stbi_write_png(argumentAfter("-o").c_str(), width * scale, height * scale, 4,
                        output.data(), width * scale * 4) != 0;
}

const char* defaultScript =
    "print [0 Fake Vulkan Device]  queueC=0[1]  queueG=0[1]  queueT=0[1]\n"
    "print 0.00%\n"
    "print 50.00%\n"
    "result\n"
    "exit 0\n";

}  // namespace

int run() {
  std::ifstream file("fake-script", std::ios::binary);
  std::stringstream script;
  if (file)
    script << file.rdbuf();
  else
    script << defaultScript;

  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "print")
      emit(unescape(rest) + "\n");
    else if (command == "raw")
      emit(unescape(rest));
    else if (command == "long")
      emit(std::string(std::stoul(rest), 'x'));
    else if (command == "sleep")
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    else if (command == "result") {
      if (!writeResult()) return 1;
    } else if (command == "args") {
      std::ofstream out(rest, std::ios::binary);
      for (const auto& argument : arguments) out << argument << '\n';
    } else if (command == "env") {
      const char* value = std::getenv(rest.c_str());
      emit(value ? rest + "=" + value + "\n" : rest + " unset\n");
    } else if (command == "append") {
      std::size_t blank = rest.find(' ');
      std::ofstream(rest.substr(0, blank), std::ios::binary | std::ios::app)
          << rest.substr(blank == std::string::npos ? rest.size() : blank + 1) + "\n"
          << std::flush;
    } else if (command == "pid") {
      std::ofstream(rest) << getpid() << '\n';
    } else if (command == "exit")
      return std::stoi(rest);
    else if (command == "crash")
      std::abort();
  }
  return 0;
}

#if defined(_WIN32)
// Wide arguments, read as UTF-8 like every text here (a path may hold any letter).
int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) arguments.push_back(win32::narrow(argv[i]));
  return run();
}
#else
int main(int argc, char** argv) {
  arguments.assign(argv + 1, argv + argc);
  return run();
}
#endif
