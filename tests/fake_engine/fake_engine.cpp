// A stand-in for the upscaling engine that keeps the engine's contract:
// it writes its lines to standard error and, when told to, the PNG named by
// "-o" (the "-i" image enlarged four times).
//
// It follows the script in the file fakeScriptOf(its own file name) in its
// working directory, or else fakeScriptName there, one command per line:
//   print TEXT     TEXT and a line feed (escapes: \r \n \t \\ \xHH)
//   raw TEXT       TEXT alone, same escapes
//   long N         N bytes of 'x' with no line break
//   sleep MS       pause
//   result [N]     write the result PNG (the input enlarged N times; 4 unless given)
//   black          write the result with every colour 0, alpha kept
//   transparent    write the result with every alpha 0
//   truncated      write the result and cut it to half its length
//   garbage TEXT   write TEXT (escapes as for print) as the result
//   grid           write a result of four times the "-i" image's size without
//                  reading its pixels: black lines 3 pixels wide from every
//                  100th row and column over blocks of 1000 x 1000 pixels,
//                  each of its own colour; written in a second at any size
//   args FILE      write the arguments, one per line, to FILE
//   ansi           from here on, take the arguments as a program that reads
//                  its command line in the ANSI code page does on Windows:
//                  a letter outside the code page becomes "?" or a look-alike
//                  (nothing changes elsewhere)
//   models         end with exit code 3 unless "-m" names a folder
//   pid FILE       write the process id to FILE
//   append FILE T  append the line T to FILE (one write, so runs side by
//                  side keep their lines whole)
//   env NAME       the line "NAME=VALUE", or "NAME unset"
//   exit N         end with exit code N
//   crash          end through abort()
//   if FLAG VALUE COMMAND
//                  COMMAND only when the request's argument after FLAG is VALUE
// Without a script it prints a device line and a few percentages, writes the
// result and exits 0. Reaching the end of a script exits 0.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

#include "engine_contract/engine_request.h"
#include "fake_script.h"
#include "platform/files.h"

namespace {

std::vector<std::string> arguments;
std::string programName;  // the file name it was started under
// The request the arguments make, as either engine reads them; empty when
// they make none (the device check takes no arguments).
EngineRequest request;

void readRequest() {
  auto read = parseEngineArguments(arguments);
  request = read ? *read : EngineRequest{.models = {}};
}

// The request's paths as the UTF-8 text they were given in.
std::string inputText() {
  return utf8(request.input);
}
std::string outputText() {
  return utf8(request.output);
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

#if defined(_WIN32)
// Through the ANSI code page and back, as the system converts the command
// line for a program that asks for it narrow.
void narrowArguments() {
  for (auto& argument : arguments) {
    std::wstring wide = win32::widen(argument);
    int length = static_cast<int>(wide.size());
    std::string ansi(static_cast<std::size_t>(std::max(length, 1)) * 4, '\0');
    int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), length, ansi.data(),
                                   static_cast<int>(ansi.size()), nullptr, nullptr);
    std::wstring back(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, back.data(), size);
    argument = win32::narrow(back);
  }
}
#else
void narrowArguments() {}
#endif

void emit(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

enum class Paint { asIs, black, transparent };

bool writeResult(int scale = 4, Paint paint = Paint::asIs) {
  int width = 0, height = 0, channels = 0;
  unsigned char* input = stbi_load(inputText().c_str(), &width, &height, &channels, 4);
  if (!input) {
    emit("decode image " + inputText() + " failed\n");
    return false;
  }
  std::vector<unsigned char> output(static_cast<std::size_t>(width * scale) * height * scale * 4);
  for (int y = 0; y < height * scale; ++y)
    for (int x = 0; x < width * scale; ++x)
      for (int c = 0; c < 4; ++c)
        output[(static_cast<std::size_t>(y) * width * scale + x) * 4 + c] =
            input[(static_cast<std::size_t>(y / scale) * width + x / scale) * 4 + c];
  stbi_image_free(input);
  for (std::size_t i = 0; i < output.size(); i += 4) {
    if (paint == Paint::black) output[i] = output[i + 1] = output[i + 2] = 0;
    if (paint == Paint::transparent) output[i + 3] = 0;
  }
  return stbi_write_png(outputText().c_str(), width * scale, height * scale, 4, output.data(),
                        width * scale * 4) != 0;
}

// ---- grid ----
// A picture of any size written at the speed of the disk: rows repeat, so each
// is filtered to runs of equal bytes ("Up" against an equal row, "Sub" within a
// row of even colours), and the deflate stream holds little but run copies.

void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void writeChunk(std::ostream& out, const char* type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> bytes;
  putBigEndian(bytes, static_cast<std::uint32_t>(data.size()));
  bytes.insert(bytes.end(), type, type + 4);
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::uint32_t crc = ~0u;  // over the type and the data
  for (std::size_t i = 4; i < bytes.size(); ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  putBigEndian(bytes, ~crc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A zlib stream of fixed-Huffman literals and distance-1 copies, written to
// IDAT chunks as it grows.
class RunDeflater {
 public:
  explicit RunDeflater(std::ostream& out) : out_(out) {
    bytes_ = {0x78, 0x01};
    bits(1, 1);  // the final block
    bits(1, 2);  // fixed Huffman codes
  }

  // count copies of byte.
  void run(std::uint8_t byte, std::size_t count) {
    literal(byte);
    adler(byte, 1);
    std::size_t left = count - 1;
    adler(byte, left);
    // Lengths 3 to 10 and 258 need no extra bits; distance 1 is code 0.
    while (left >= 3) {
      std::size_t length = left >= 258 ? 258 : std::min<std::size_t>(left, 10);
      code(length == 258 ? 285 : static_cast<int>(254 + length));
      bits(0, 5);
      left -= length;
    }
    for (; left > 0; --left) literal(byte);
  }

  void finish() {
    code(256);
    if (used_ > 0) bits(0, 8 - used_);
    putBigEndian(bytes_, b_ << 16 | a_);
    flush();
  }

  void flush() {
    if (bytes_.empty()) return;
    writeChunk(out_, "IDAT", bytes_);
    bytes_.clear();
  }

 private:
  void literal(std::uint8_t byte) {
    if (byte < 144)
      huffman(0x30 + byte, 8);
    else
      huffman(0x190 + byte - 144, 9);
  }
  void code(int symbol) {
    if (symbol < 280)
      huffman(symbol - 256, 7);
    else
      huffman(0xC0 + symbol - 280, 8);
  }
  // Huffman codes go out from their highest bit; other fields from their lowest.
  void huffman(int value, int length) {
    for (int i = length - 1; i >= 0; --i) bits(static_cast<std::uint32_t>(value >> i) & 1, 1);
  }
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      current_ |= static_cast<std::uint8_t>(((value >> i) & 1) << used_);
      if (++used_ == 8) {
        bytes_.push_back(current_);
        current_ = 0;
        used_ = 0;
        if (bytes_.size() >= (1 << 20)) flush();
      }
    }
  }
  // Adler-32 of count copies of byte, without a loop over them.
  void adler(std::uint8_t byte, std::size_t count) {
    const std::uint64_t mod = 65521;
    std::uint64_t n = count % mod;
    // b gains a once per byte, then the bytes' running sums.
    std::uint64_t sum =
        (count % (2 * mod)) * ((count + 1) % (2 * mod)) / 2 % mod;  // 1 + 2 + ... + count
    std::uint64_t b = b_ + n * a_ + byte * sum;
    a_ = static_cast<std::uint32_t>((a_ + n * byte) % mod);
    b_ = static_cast<std::uint32_t>(b % mod);
  }

  std::ostream& out_;
  std::vector<std::uint8_t> bytes_;
  std::uint8_t current_ = 0;
  int used_ = 0;
  std::uint32_t a_ = 1, b_ = 0;
};

bool writeGrid() {
  int width = 0, height = 0, channels = 0;
  if (!stbi_info(inputText().c_str(), &width, &height, &channels)) {
    emit("decode image " + inputText() + " failed\n");
    return false;
  }
  width *= 4;
  height *= 4;
  // The arguments are UTF-8 on every system.
  std::string name = outputText();
  std::ofstream out(std::filesystem::path(std::u8string(name.begin(), name.end())),
                    std::ios::binary);
  out << "\x89PNG\r\n\x1A\n";
  std::vector<std::uint8_t> header;
  putBigEndian(header, static_cast<std::uint32_t>(width));
  putBigEndian(header, static_cast<std::uint32_t>(height));
  // 8 bits, RGB, deflate, adaptive filters, no interlace
  header.insert(header.end(), {8, 2, 0, 0, 0});
  writeChunk(out, "IHDR", header);

  RunDeflater deflater(out);
  auto colour = [](int x, int y, int c) -> std::uint8_t {
    if (x % 100 < 3 || y % 100 < 3) return 0;
    int bx = x / 1000, by = y / 1000;
    const int value[] = {40 + bx * 8 % 192, 40 + by * 12 % 192, (bx + by) % 2 ? 200 : 90};
    return static_cast<std::uint8_t>(value[c]);
  };
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  // A row is all black, or the blocks of its band: the same as the row above
  // unless that changed.
  auto kind = [](int y) { return y % 100 < 3 ? -1 : y / 1000; };
  for (int y = 0; y < height; ++y) {
    if (y > 0 && kind(y) == kind(y - 1)) {
      deflater.run(2, 1);  // "Up": every byte as in the row above
      deflater.run(0, row.size());
      continue;
    }
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) row[static_cast<std::size_t>(x) * 3 + c] = colour(x, y, c);
    deflater.run(1, 1);  // "Sub": each byte less the one a pixel before
    std::size_t i = 0;
    while (i < row.size()) {
      auto filtered = [&](std::size_t at) {
        return static_cast<std::uint8_t>(row[at] - (at >= 3 ? row[at - 3] : 0));
      };
      std::uint8_t byte = filtered(i);
      std::size_t end = i + 1;
      while (end < row.size() && filtered(end) == byte) ++end;
      deflater.run(byte, end - i);
      i = end;
    }
  }
  deflater.finish();
  writeChunk(out, "IEND", {});
  out.close();
  return !out.fail();
}

const char* defaultScript =
    "print [0 Fake Vulkan Device]  queueC=0[1]  queueG=0[1]  queueT=0[1]\n"
    "print 0.00%\n"
    "print 50.00%\n"
    "result\n"
    "exit 0\n";

}  // namespace

int run() {
  std::ifstream file(fakeScriptOf(programName), std::ios::binary);
  if (!file) file.open(fakeScriptName, std::ios::binary);
  std::stringstream script;
  if (file)
    script << file.rdbuf();
  else
    script << defaultScript;

  std::string line, pending;
  while (!pending.empty() || std::getline(script, line)) {
    if (!pending.empty()) line = std::exchange(pending, {});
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
      if (!writeResult(rest.empty() ? 4 : std::stoi(rest))) return 1;
    } else if (command == "black" || command == "transparent") {
      if (!writeResult(4, command == "black" ? Paint::black : Paint::transparent)) return 1;
    } else if (command == "truncated") {
      if (!writeResult()) return 1;
      std::filesystem::path output = request.output;
      std::filesystem::resize_file(output, std::filesystem::file_size(output) / 2);
    } else if (command == "garbage") {
      std::ofstream(request.output, std::ios::binary) << unescape(rest);
    } else if (command == "grid") {
      if (!writeGrid()) return 1;
    } else if (command == "args") {
      std::ofstream out(rest, std::ios::binary);
      for (const auto& argument : arguments) out << argument << '\n';
    } else if (command == "ansi") {
      narrowArguments();
      readRequest();
    } else if (command == "if") {
      // if FLAG VALUE COMMAND…: the rest of the line only when the argument
      // after FLAG is VALUE, as in "if -t 256 exit 75".
      std::istringstream words(rest);
      std::string flag, value, then;
      words >> flag >> value;
      std::getline(words >> std::ws, then);
      std::vector<std::string> given = engineArguments(request);
      bool matches = false;
      for (std::size_t i = 0; i + 1 < given.size(); ++i)
        matches = matches || (given[i] == flag && given[i + 1] == value);
      if (matches) pending = then;
    } else if (command == "models") {
      std::error_code error;
      if (!std::filesystem::is_directory(request.models, error)) {
        emit("load model " + utf8(request.models) + " failed\n");
        return 3;
      }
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
  readRequest();
  programName = win32::narrow(std::filesystem::path(argv[0]).filename().wstring());
  return run();
}
#else
int main(int argc, char** argv) {
  arguments.assign(argv + 1, argv + argc);
  readRequest();
  programName = std::filesystem::path(argv[0]).filename().string();
  return run();
}
#endif
