#pragma once
// Serving a file from disk: length, modification time and single byte
// ranges, streamed in pieces, never loaded whole.

#include <filesystem>
#include <span>
#include <string>

#include "http/http.h"
#include "platform/files.h"

namespace http {

// Keeps a "Content-Type" the caller set. A "Range" counts on a GET only. A file that cannot be
// opened gets 404 "404 page not found", 403 "403 Forbidden" or 500 "500 Internal Server Error".
void serveFile(Request& req, Response& res, const std::filesystem::path& path);

// A piece of a served answer: a range of the file, or bytes of its own.
using Piece = FilePiece;
// The file served as the pieces make it, in their order, as if they were
// one file: its length their sum, ranges taken across them, the
// modification time the file's. No pieces: the file as it is.
void serveFile(Request& req, Response& res, const std::filesystem::path& path,
               std::span<const Piece> pieces);

// An HTTP date such as "Tue, 15 Nov 1994 08:12:31 GMT".
std::string httpDate(std::time_t time);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
enum class RangeKind { whole, partial, unsatisfiable };
// Reads a "Range" header against a size: a single satisfiable range is
// partial; several ranges or a malformed header mean the whole file.
RangeKind parseRange(std::string_view header, std::uint64_t size, ByteRange& range);

}  // namespace http
