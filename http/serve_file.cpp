/*
 * Answers a request with a file, or with a sequence of pieces taken from the file and from memory,
 * in full or as the single byte range the request asks for. The file is opened and measured first,
 * so that failures can still become error answers; then the headers are set, the range is settled
 * and the body is streamed. Range positions count in the joined pieces, not in the file. Once the
 * head is written, a failure can only end the body early.
 */
#include "http/serve_file.h"

#include <charconv>
#include <chrono>
#include <vector>

#include "platform/files.h"

namespace http {

std::string httpDate(std::time_t time) {
  using namespace std::chrono;
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The time is split in UTC. Rounding down to the day keeps the clock part from going negative,
  // even for times before 1970.
  auto point = sys_seconds{seconds{time}};
  auto day = floor<days>(point);
  year_month_day date{day};
  hh_mm_ss clock{point - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                weekdays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

namespace {

std::optional<std::uint64_t> readNumber(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  // An unsigned parse takes no sign or leading space, and a number past 64 bits is an error. The
  // end check turns away trailing text such as "5x".
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Copies a range of the file into the answer. A file that shrank under us
// leaves the answer short; the server then closes the connection, since the
// length was already promised.
bool copyRange(File& file, Response& res, std::uint64_t offset, std::uint64_t length,
               std::vector<char>& chunk) {
  if (!file.seek(offset)) return false;
  while (length > 0) {
    // Asking for no more than what remains keeps the bytes after the range out of the answer.
    auto got = file.read(
        {chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()))});
    if (!got || *got == 0) return false;
    if (!res.write({chunk.data(), *got})) return false;
    length -= *got;
  }
  return true;
}

}  // namespace

// Writes to `range` only when it returns partial. Text it can't parse, another unit or a list of
// ranges gives whole, so the header is then ignored instead of refused.
RangeKind parseRange(std::string_view header, std::uint64_t size, ByteRange& range) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return RangeKind::whole;
  std::string_view ranges = trim(header.substr(unit.size()));
  if (ranges.find(',') != std::string_view::npos) return RangeKind::whole;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeKind::whole;
  std::string_view from = trim(ranges.substr(0, dash));
  std::string_view to = trim(ranges.substr(dash + 1));
  if (from.empty()) {
    // "-N": the last N bytes.
    auto suffix = readNumber(to);
    if (!suffix) return RangeKind::whole;
    if (*suffix == 0 || size == 0) return RangeKind::unsatisfiable;
    // With size 1000, "-300" gives length 300 and first 700; "-5000" is cut to the whole 1000
    // bytes.
    range.length = std::min(*suffix, size);
    range.first = size - range.length;
    return RangeKind::partial;
  }
  auto first = readNumber(from);
  if (!first) return RangeKind::whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    auto end = readNumber(to);
    if (!end || *end < *first) return RangeKind::whole;
    // An end past the content is cut to the last byte: with size 1000, "900-5000" gives last 999
    // and length 100.
    last = std::min(*end, last);
  }
  // Past this check `last` is at least `first`, so the subtraction below can't wrap. Empty content
  // has no satisfiable start, not even 0.
  if (*first >= size) return RangeKind::unsatisfiable;
  range.first = *first;
  range.length = last - *first + 1;
  return RangeKind::partial;
}

void serveFile(Request& req, Response& res, const std::filesystem::path& path) {
  serveFile(req, res, path, {});
}

void serveFile(Request& req, Response& res, const std::filesystem::path& path,
               std::span<const Piece> pieces) {
  auto file = File::openRead(path);
  if (!file) {
    auto code = file.errorCode();
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
      sendError(res, 404, "404 page not found");
    } else if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
      sendError(res, 403, "403 Forbidden");
    } else {
      sendError(res, 500, "500 Internal Server Error");
    }
    return;
  }
  auto info = file->info();
  if (!info) {
    sendError(res, 500, "500 Internal Server Error");
    return;
  }
  // Lives as long as the function because `pieces` may become a view of it.
  std::vector<Piece> whole;
  if (pieces.empty()) {
    whole.push_back({0, info->size, {}});
    pieces = whole;
  }
  std::uint64_t size = 0;
  for (const auto& piece : pieces) size += piece.length;
  res.setHeader("Last-Modified", httpDate(info->modified));
  res.setHeader("Accept-Ranges", "bytes");

  ByteRange range{0, size};
  int status = 200;
  // Only a GET is answered in part (as RFC 9110 has it): the answer to a
  // POST is made once, and a part of it would be the rest lost.
  if (auto header = req.header("Range"); header && req.method == "GET") {
    switch (parseRange(*header, size, range)) {
      case RangeKind::whole:
        range = {0, size};
        break;
      case RangeKind::partial:
        status = 206;
        // The header names the last byte itself, hence the minus one: first 200 and length 300
        // give "200-499".
        res.setHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                           std::to_string(range.first + range.length - 1) + "/" +
                                           std::to_string(size));
        break;
      case RangeKind::unsatisfiable:
        res.setHeader("Content-Range", "bytes */" + std::to_string(size));
        sendError(res, 416, "invalid range: failed to overlap");
        return;
    }
  }
  if (!res.writeHead(status, range.length)) return;
  std::vector<char> chunk(256 * 1024);
  // `skip` is what still lies before the range, `left` what is still to send. For pieces of 100,
  // 50 and 200 bytes and a range of 100 from 120, the first piece is passed over, the second gives
  // its last 30 bytes and the third its first 70.
  std::uint64_t skip = range.first;
  std::uint64_t left = range.length;
  for (const auto& piece : pieces) {
    if (left == 0) return;
    if (skip >= piece.length) {
      skip -= piece.length;
      continue;
    }
    std::uint64_t take = std::min(piece.length - skip, left);
    // A piece without bytes of its own is read from the file at its offset.
    if (piece.bytes.empty()) {
      if (!copyRange(*file, res, piece.offset + skip, take, chunk)) return;
    } else if (!res.write(std::string_view(piece.bytes).substr(skip, take))) {
      return;
    }
    left -= take;
    skip = 0;
  }
}

}  // namespace http
