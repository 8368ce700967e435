// The body is read in chunks and scanned for the delimiter CRLF "--" boundary
// with memchr for the carriage return, so a file part streams to its spill
// file in one pass and only a delimiter's length of bytes waits between reads.

#include "http/multipart.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace {

constexpr std::size_t readChunkBytes = 64 << 10;
constexpr std::size_t maxBoundaryLength = 70;  // the limit boundaries are made to

constexpr char notMultipart[] = "request Content-Type isn't multipart/form-data";
constexpr char noBoundary[] = "no multipart boundary param in Content-Type";
constexpr char boundaryTooLong[] = "multipart: boundary longer than 70 characters";
constexpr char unexpectedEnd[] = "multipart: unexpected end of body";
constexpr char badBoundaryLine[] = "multipart: malformed boundary line";
constexpr char headerTooLarge[] = "multipart: part header too large";
constexpr char headerHasNoEnd[] = "multipart: part header block has no end";
constexpr char badHeader[] = "multipart: malformed part header";
constexpr char badDisposition[] = "multipart: malformed Content-Disposition";
constexpr char fieldsTooLarge[] = "multipart: form fields too large";
constexpr char noSuchFile[] = "http: no such file";

// The client's form breaks the rules: its fault, told by its kind.
Error malformed(const char* text) {
  return {text, http::Failure::malformedForm};
}

void removeQuietly(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// ---- Header values: a type, then "; name=value" parameters -------------------

bool isSpecial(char c) {
  return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr;
}
bool isTokenChar(char c) {
  return c > ' ' && c < 127 && !isSpecial(c);
}
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = lowerAscii(c);
  return lowered;
}

struct HeaderValue {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  const std::string* param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

class ValueScanner {
 public:
  explicit ValueScanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return at_ == text_.size(); }
  void skipBlanks() {
    while (!atEnd() && isBlank(text_[at_])) ++at_;
  }
  bool take(char c) {
    if (atEnd() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  std::string_view token() {
    std::size_t start = at_;
    while (!atEnd() && isTokenChar(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }
  // A quoted string after its opening quote. A backslash escapes only a
  // special character, so a Windows path sent unescaped keeps its backslashes.
  std::optional<std::string> quotedRest() {
    std::string value;
    while (!atEnd()) {
      char c = text_[at_++];
      if (c == '"') return value;
      if (c == '\\' && !atEnd() && isSpecial(text_[at_])) c = text_[at_++];
      value += c;
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<HeaderValue> parseHeaderValue(std::string_view text) {
  ValueScanner scan(text);
  HeaderValue value;
  scan.skipBlanks();
  std::string type(scan.token());
  if (scan.take('/')) {
    std::string_view subtype = scan.token();
    if (subtype.empty()) return std::nullopt;
    type += '/';
    type += subtype;
  }
  if (type.empty()) return std::nullopt;
  value.type = lowerCase(type);
  for (;;) {
    scan.skipBlanks();
    if (scan.atEnd()) return value;
    if (!scan.take(';')) return std::nullopt;
    scan.skipBlanks();
    if (scan.atEnd()) return value;  // a trailing semicolon
    std::string name = lowerCase(scan.token());
    if (name.empty()) return std::nullopt;
    scan.skipBlanks();
    if (!scan.take('=')) return std::nullopt;
    scan.skipBlanks();
    std::string param;
    if (scan.take('"')) {
      std::optional<std::string> quoted = scan.quotedRest();
      if (!quoted) return std::nullopt;
      param = std::move(*quoted);
    } else {
      param = scan.token();
      if (param.empty()) return std::nullopt;
    }
    // Two values for one name leave it unclear which one counts.
    if (value.param(name) != nullptr) return std::nullopt;
    value.params.emplace_back(std::move(name), std::move(param));
  }
}

Result<std::string> boundaryOf(std::string_view contentType) {
  std::optional<HeaderValue> value = parseHeaderValue(contentType);
  if (!value || value->type != "multipart/form-data") return malformed(notMultipart);
  const std::string* boundary = value->param("boundary");
  if (boundary == nullptr || boundary->empty()) return malformed(noBoundary);
  if (boundary->size() > maxBoundaryLength) return malformed(boundaryTooLong);
  return *boundary;
}

// ---- The body, read in chunks ------------------------------------------------

class Body {
 public:
  // The body is preceded by a line break of our own, so a delimiter at its
  // very first byte is found like any other.
  explicit Body(const BodyReader& read) : read_(read), data_(readChunkBytes) {
    data_[0] = '\r';
    data_[1] = '\n';
    end_ = 2;
  }

  std::string_view pending() const { return {data_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t count) { begin_ += count; }

  // Reads more bytes behind the pending ones; false once the body has ended.
  Result<bool> fill() {
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == data_.size()) data_.resize(data_.size() * 2);
    std::span<char> space(data_.data() + end_, data_.size() - end_);
    Result<std::size_t> got = read_(space);
    if (!got) return got.failure();
    if (*got > space.size()) return Error{"multipart: the body reader overran its buffer"};
    end_ += *got;
    return *got > 0;
  }

  // Makes at least `count` bytes pending, or fails at the end of the body.
  Result<void> need(std::size_t count) {
    while (pending().size() < count) {
      Result<bool> more = fill();
      if (!more) return more.failure();
      if (!*more) return malformed(unexpectedEnd);
    }
    return {};
  }

 private:
  const BodyReader& read_;
  std::vector<char> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct DelimiterSearch {
  std::size_t at;  // where the delimiter starts, or how many bytes are surely data
  bool found;
};

// A delimiter counts when it is followed by blanks, a line end or "--"; the
// same bytes followed by anything else are part data. When the data ends too
// early to tell, the bytes from the candidate on wait for the next read.
DelimiterSearch findDelimiter(std::string_view data, std::string_view delimiter) {
  std::size_t from = 0;
  while (from < data.size()) {
    const void* hit = std::memchr(data.data() + from, '\r', data.size() - from);
    if (hit == nullptr) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
    std::string_view candidate = data.substr(at);
    std::size_t comparable = std::min(candidate.size(), delimiter.size());
    if (std::memcmp(candidate.data(), delimiter.data(), comparable) == 0) {
      if (candidate.size() <= delimiter.size()) return {at, false};
      char next = candidate[delimiter.size()];
      if (isBlank(next) || next == '\r' || next == '\n') return {at, true};
      if (next == '-') {
        if (candidate.size() == delimiter.size() + 1) return {at, false};
        if (candidate[delimiter.size() + 1] == '-') return {at, true};
      }
    }
    from = at + 1;
  }
  return {data.size(), false};
}

// Hands the bytes up to the next delimiter to `sink` and consumes the delimiter.
template <class Sink>
Result<void> copyUntilDelimiter(Body& body, std::string_view delimiter, Sink&& sink) {
  for (;;) {
    std::string_view data = body.pending();
    DelimiterSearch search = findDelimiter(data, delimiter);
    if (search.at > 0) {
      Result<void> taken = sink(data.substr(0, search.at));
      if (!taken) return taken;
    }
    if (search.found) {
      body.consume(search.at + delimiter.size());
      return {};
    }
    body.consume(search.at);
    Result<bool> more = body.fill();
    if (!more) return more.failure();
    if (!*more) return malformed(unexpectedEnd);
  }
}

// The rest of a boundary line: "--" for the last one, else blanks and CRLF.
Result<bool> readBoundaryLineEnd(Body& body) {
  if (Result<void> ready = body.need(2); !ready) return ready.failure();
  if (body.pending().starts_with("--")) {
    body.consume(2);
    return true;
  }
  for (;;) {
    std::string_view data = body.pending();
    std::size_t blanks = 0;
    while (blanks < data.size() && isBlank(data[blanks])) ++blanks;
    body.consume(blanks);
    if (Result<void> ready = body.need(2); !ready) return ready.failure();
    data = body.pending();
    if (data.starts_with("\r\n")) {
      body.consume(2);
      return false;
    }
    if (!isBlank(data[0])) return malformed(badBoundaryLine);
  }
}

// ---- One part's header block -------------------------------------------------

struct PartHeader {
  std::optional<std::string> disposition;  // the unfolded Content-Disposition
};

Result<PartHeader> parseHeaderBlock(std::string_view block) {
  PartHeader header;
  bool inDisposition = false;
  bool seenHeader = false;
  while (!block.empty()) {
    std::size_t lineEnd = block.find("\r\n");
    std::string_view line = block.substr(0, lineEnd);
    block.remove_prefix(lineEnd == std::string_view::npos ? block.size() : lineEnd + 2);
    if (line.empty()) return malformed(badHeader);
    if (isBlank(line.front())) {  // a folded continuation of the previous line
      if (!seenHeader) return malformed(badHeader);
      if (inDisposition) {
        *header.disposition += ' ';
        *header.disposition += line;
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed(badHeader);
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) return malformed(badHeader);
    }
    seenHeader = true;
    inDisposition = lowerCase(name) == "content-disposition" && !header.disposition;
    if (inDisposition) header.disposition = std::string(line.substr(colon + 1));
  }
  return header;
}

Result<PartHeader> readPartHeader(Body& body, std::size_t maxBytes) {
  std::size_t searchFrom = 0;
  for (;;) {
    std::string_view data = body.pending();
    if (data.starts_with("\r\n")) {  // a part without headers
      body.consume(2);
      return PartHeader{};
    }
    std::size_t end = data.find("\r\n\r\n", searchFrom);
    if (end != std::string_view::npos) {
      if (end + 4 > maxBytes) return malformed(headerTooLarge);
      Result<PartHeader> header = parseHeaderBlock(data.substr(0, end));
      body.consume(end + 4);
      return header;
    }
    // The block would end one byte later at the earliest.
    if (data.size() + 1 > maxBytes) return malformed(headerTooLarge);
    searchFrom = data.size() >= 3 ? data.size() - 3 : 0;
    Result<bool> more = body.fill();
    if (!more) return more.failure();
    if (!*more) return malformed(data.empty() ? unexpectedEnd : headerHasNoEnd);
  }
}

struct Disposition {
  bool formData = false;
  std::optional<std::string> name;
  std::optional<std::string> fileName;  // present and not empty: a file part
};

Result<Disposition> dispositionOf(const PartHeader& header) {
  Disposition disposition;
  if (!header.disposition) return disposition;
  std::optional<HeaderValue> value = parseHeaderValue(*header.disposition);
  if (!value) return malformed(badDisposition);
  disposition.formData = value->type == "form-data";
  if (const std::string* name = value->param("name")) disposition.name = *name;
  // A file input with no file chosen is sent with filename="": a text field.
  const std::string* fileName = value->param("filename");
  if (fileName != nullptr && !fileName->empty()) disposition.fileName = *fileName;
  return disposition;
}

std::string lastPathElement(std::string_view fileName) {
  std::size_t slash = fileName.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
}

// ---- Parts -------------------------------------------------------------------

Result<void> discardPart(Body& body, std::string_view delimiter) {
  return copyUntilDelimiter(body, delimiter, [](std::string_view) { return Result<void>(); });
}

struct Spill {
  SpillFile owner;  // declared first so the file is closed before it is removed
  File file;
};

Result<Spill> createSpill(const std::filesystem::path& spillDir, SpillBudget* budget) {
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path path = spillDir / (std::string(spillFilePrefix) + randomDecimal());
    Result<File> file = File::create(path, File::Create::exclusivePrivate);
    if (file) return Spill{SpillFile(path, budget), std::move(*file)};
    // Only a name that is already taken is worth another number.
    if (attempt == 10 || !pathStatus(path)) return file.failure();
  }
}

// What a write says when the disk is full, said where the spill budget is.
Error spillBudgetSpent(const std::filesystem::path& path) {
  auto full = std::make_error_code(std::errc::no_space_on_device);
  return {"write " + utf8(path) + ": " + full.message(), full};
}

Result<UploadedFile> spillPart(Body& body, std::string_view delimiter,
                               const std::filesystem::path& spillDir, std::string_view fileName,
                               SpillBudget* budget) {
  Result<Spill> spill = createSpill(spillDir, budget);
  if (!spill) return spill.failure();
  std::uint64_t size = 0;
  Result<void> copied = copyUntilDelimiter(body, delimiter, [&](std::string_view bytes) {
    size += bytes.size();
    if (!spill->owner.grow(bytes.size()))
      return Result<void>(spillBudgetSpent(spill->owner.path()));
    return spill->file.writeAll(bytes);
  });
  if (!copied) return copied.failure();
  if (Result<void> closed = spill->file.close(); !closed) return closed.failure();
  return UploadedFile{lastPathElement(fileName), size, std::move(spill->owner)};
}

class FieldBudget {
 public:
  explicit FieldBudget(std::size_t limit) : left_(limit) {}
  Result<void> spend(std::size_t bytes) {
    if (bytes > left_) return malformed(fieldsTooLarge);
    left_ -= bytes;
    return {};
  }

 private:
  std::size_t left_;
};

Result<void> readTextField(Body& body, std::string_view delimiter, const std::string& name,
                           Form& form, FieldBudget& budget) {
  if (Result<void> spent = budget.spend(name.size()); !spent) return spent;
  auto [entry, first] = form.fields.try_emplace(name);
  std::string* value = first ? &entry->second : nullptr;
  return copyUntilDelimiter(body, delimiter, [&](std::string_view bytes) -> Result<void> {
    if (Result<void> spent = budget.spend(bytes.size()); !spent) return spent;
    if (value != nullptr) value->append(bytes);
    return {};
  });
}

Result<void> readEpilogue(Body& body) {
  for (;;) {
    body.consume(body.pending().size());
    Result<bool> more = body.fill();
    if (!more) return more.failure();
    if (!*more) return {};
  }
}

}  // namespace

bool SpillBudget::take(std::uint64_t bytes) {
  std::uint64_t left = left_;
  do {
    if (left < bytes) return false;
  } while (!left_.compare_exchange_weak(left, left - bytes));
  return true;
}

SpillBudget& spillBudget() {
  static SpillBudget budget{maxSpillBytes};
  return budget;
}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
  if (this != &other) {
    removeQuietly(path_);
    giveBack();
    path_ = std::exchange(other.path_, {});
    budget_ = other.budget_;
    taken_ = std::exchange(other.taken_, 0);
  }
  return *this;
}

SpillFile::~SpillFile() {
  removeQuietly(path_);
  giveBack();
}

bool SpillFile::grow(std::uint64_t bytes) {
  if (budget_ != nullptr && !budget_->take(bytes)) return false;
  taken_ += bytes;
  return true;
}

std::filesystem::path SpillFile::release() {
  giveBack();
  return std::exchange(path_, {});
}

void SpillFile::giveBack() {
  if (budget_ != nullptr) budget_->giveBack(taken_);
  taken_ = 0;
}

Result<Form> parseMultipartForm(std::string_view contentType, const BodyReader& read,
                                std::string_view fileField, const std::filesystem::path& spillDir,
                                const MultipartLimits& limits) {
  Result<std::string> boundary = boundaryOf(contentType);
  if (!boundary) return boundary.failure();
  const std::string delimiter = "\r\n--" + *boundary;

  Body body(read);
  Form form;
  FieldBudget budget(limits.maxFieldBytes);
  if (Result<void> preamble = discardPart(body, delimiter); !preamble) {
    return preamble.failure();
  }
  for (;;) {
    Result<bool> last = readBoundaryLineEnd(body);
    if (!last) return last.failure();
    if (*last) break;

    Result<PartHeader> header = readPartHeader(body, limits.maxPartHeaderBytes);
    if (!header) return header.failure();
    Result<Disposition> disposition = dispositionOf(*header);
    if (!disposition) return disposition.failure();

    Result<void> part;
    if (!disposition->formData || !disposition->name) {
      part = discardPart(body, delimiter);
    } else if (!disposition->fileName) {
      part = readTextField(body, delimiter, *disposition->name, form, budget);
    } else if (*disposition->name == fileField && !form.file) {
      Result<UploadedFile> file =
          spillPart(body, delimiter, spillDir, *disposition->fileName, limits.spill);
      if (file) {
        form.file.emplace(std::move(*file));
      } else {
        part = file.failure();
      }
    } else {
      part = discardPart(body, delimiter);
    }
    if (!part) return part.failure();
  }
  if (Result<void> epilogue = readEpilogue(body); !epilogue) return epilogue.failure();
  if (!form.file) return malformed(noSuchFile);
  return form;
}

namespace {

// The Content-Length the client declares, if any; past the range of the
// type it reads as the largest value.
std::optional<std::uint64_t> declaredLength(const http::Request& req) {
  auto text = req.header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

BodyReader limitedBody(http::Request& req, std::uint64_t limit) {
  if (auto declared = declaredLength(req); declared && *declared > limit)
    return [](std::span<char>) -> Result<std::size_t> { return http::bodyTooLarge(); };
  return
      [&req, limit, total = std::uint64_t{0}](std::span<char> into) mutable -> Result<std::size_t> {
        // Ask for one byte past the limit so that an oversized body is noticed.
        std::uint64_t allowed = limit + 1 - total;
        if (into.size() > allowed) into = into.first(static_cast<std::size_t>(allowed));
        auto got = req.readBody(into);
        if (!got) return Error{got.error(), http::Failure::bodyCut};
        total += *got;
        if (total > limit) return http::bodyTooLarge();
        return got;
      };
}

bool isClientFailure(const Error& failure) {
  return failure.code.category() == http::bodyTooLarge().code.category();
}
