#pragma once
// A streaming multipart/form-data parser. The first file part with the
// wanted field name is streamed into a private spill file as it arrives;
// other file parts are read and dropped; text fields keep their first value.

#include <atomic>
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

// What the spill files of every connection may hold together. The job takes
// one upload at a time, its body at most 150 MiB: this is room for the one
// that runs and two more arriving beside it (a second tab, a script, one that
// stalls), where 16 unfinished uploads held 2.2 GB and 128 would hold 18 GiB.
// A write past it fails as on a full disk.
inline constexpr std::uint64_t maxSpillBytes = std::uint64_t{450} << 20;

// Bytes that spill files may still take, shared by every connection.
class SpillBudget {
 public:
  explicit SpillBudget(std::uint64_t total) : left_(total) {}
  // False, taking nothing, when fewer than `bytes` are left.
  bool take(std::uint64_t bytes);
  void giveBack(std::uint64_t bytes) { left_ += bytes; }
  std::uint64_t left() const { return left_; }

 private:
  std::atomic<std::uint64_t> left_;
};
// The process's budget, of maxSpillBytes.
SpillBudget& spillBudget();

// A file in the temporary folder that is removed when its owner goes, with
// the bytes it has taken from a budget, given back then.
class SpillFile {
 public:
  explicit SpillFile(std::filesystem::path path, SpillBudget* budget = nullptr)
      : path_(std::move(path)), budget_(budget) {}
  SpillFile(SpillFile&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        budget_(other.budget_),
        taken_(std::exchange(other.taken_, 0)) {}
  SpillFile& operator=(SpillFile&& other) noexcept;
  ~SpillFile();
  const std::filesystem::path& path() const { return path_; }
  // Counts `bytes` more of the file against its budget; false, counting
  // nothing, when the budget has no room for them.
  bool grow(std::uint64_t bytes);
  // Hands the file over: it is no longer removed by this owner, and no
  // longer counts against the budget.
  std::filesystem::path release();

 private:
  void giveBack();
  std::filesystem::path path_;
  SpillBudget* budget_ = nullptr;
  std::uint64_t taken_ = 0;
};

struct UploadedFile {
  std::string fileName;  // last path element of the client's file name
  std::uint64_t size = 0;
  SpillFile spill;
};

struct MultipartLimits {
  std::size_t maxFieldBytes = 1 << 20;        // all text field names and values together
  std::size_t maxPartHeaderBytes = 16 << 10;  // one part's header block
  SpillBudget* spill = &spillBudget();        // what the file part's spill file takes from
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
// malformed or truncated body, the text of a full disk ("No space left on
// device", with its code) past the spill budget; the spill file is gone on
// every error.
Result<Form> parseMultipartForm(std::string_view contentType, const BodyReader& read,
                                std::string_view fileField, const std::filesystem::path& spillDir,
                                const MultipartLimits& limits = {});

// Whose a failure of parseMultipartForm (read through limitedBody) is: the
// client's (a malformed, oversized or cut-off form: one of http::Failure's
// kinds) or the system's, which could not store the file part (a full or
// unwritable temporary folder: the system's own code), or failed in a way
// that has no kind of its own.
bool isClientFailure(const Error& failure);
