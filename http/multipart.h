#pragma once
// A streaming multipart/form-data parser. The first file part with the
// wanted field name is streamed into a private spill file as it arrives;
// other file parts are read and dropped; text fields keep their first value.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http.h"
#include "platform/result.h"

// Reads the next bytes of the body; 0 means the body has ended.
using BodyReader = std::function<Result<std::size_t>(std::span<char>)>;

// The request's body, failing with http::bodyTooLarge() once more than
// `limit` bytes have come, or before the first byte when the client
// declares more than that; a failure of the connection itself fails with
// the code http::Failure::bodyCut and the connection's text.
BodyReader limitedBody(http::Request& req, std::uint64_t limit);

// A spill file's name in its folder: this and a random number.
inline constexpr std::string_view spillFilePrefix = "nalumir-upload-";

// A file in the temporary folder that is removed when its owner goes.
class SpillFile {
 public:
  explicit SpillFile(std::filesystem::path path) : path_(std::move(path)) {}
  SpillFile(SpillFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SpillFile& operator=(SpillFile&& other) noexcept;
  ~SpillFile();
  const std::filesystem::path& path() const { return path_; }
  // Hands the file over: it is no longer removed by this owner.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

struct UploadedFile {
  std::string fileName;  // last path element of the client's file name
  std::uint64_t size = 0;
  SpillFile spill;
};

struct MultipartLimits {
  std::size_t maxFieldBytes = 1 << 20;        // all text field names and values together
  std::size_t maxPartHeaderBytes = 16 << 10;  // one part's header block
};

struct Form {
  std::map<std::string, std::string, std::less<>> fields;  // first value wins
  std::optional<UploadedFile> file;
};

// Reads the body to its end, epilogue included, so the connection can carry
// the next request. A file part is one whose Content-Disposition carries a
// non-empty filename. Errors: "request Content-Type isn't
// multipart/form-data", "http: no such file" when the wanted file part is
// missing, the reader's own error text unchanged, "multipart: ..." for a
// malformed or truncated body; the spill file is gone on every error.
Result<Form> parseMultipartForm(std::string_view contentType, const BodyReader& read,
                                std::string_view fileField, const std::filesystem::path& spillDir,
                                const MultipartLimits& limits = {});

// Whose a failure of parseMultipartForm (read through limitedBody) is: the
// client's (a malformed, oversized or cut-off form: no code, or one of
// http::Failure's) or the system's, which could not store the file part
// (a full or unwritable temporary folder: the system's own code).
bool isClientFailure(const Error& failure);
