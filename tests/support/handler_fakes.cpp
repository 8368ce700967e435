#include "support/handler_fakes.h"

#include <algorithm>

namespace support {

Result<std::size_t> FakeRequest::readBody(std::span<char> into) {
  std::size_t count = std::min(into.size(), body.size() - bodyRead);
  std::copy_n(body.data() + bodyRead, count, into.data());
  bodyRead += count;
  return count;
}

Result<void> RecordedResponse::writeHead(int code, std::uint64_t contentLength) {
  status = code;
  length = contentLength;
  return {};
}

Result<void> RecordedResponse::write(std::string_view bytes) {
  if (beforeWrite) beforeWrite();
  body += bytes;
  return {};
}

}  // namespace support
