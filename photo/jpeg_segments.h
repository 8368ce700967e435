#pragma once
// A JPEG walked marker by marker: the markers by name, and the one rule for
// the bytes between segments that every reader here keeps, the decoders'
// and the browsers': fill bytes 0xff before a marker, and stray bytes
// between segments, are passed over.

#include <cstdint>
#include <optional>

#include "photo/image_info.h"

namespace jpeg {

// The markers' codes, the byte after 0xff.
inline constexpr std::uint8_t baselineFrame = 0xc0;     // SOF0
inline constexpr std::uint8_t extendedFrame = 0xc1;     // SOF1
inline constexpr std::uint8_t progressiveFrame = 0xc2;  // SOF2
inline constexpr std::uint8_t huffmanTables = 0xc4;     // DHT
inline constexpr std::uint8_t arithmeticFrame = 0xc9;   // SOF9: extended, arithmetic-coded
inline constexpr std::uint8_t arithmeticProgressiveFrame = 0xca;  // SOF10
inline constexpr std::uint8_t arithmeticConditioning = 0xcc;      // DAC
inline constexpr std::uint8_t firstRestart = 0xd0;                // RST0 to RST7
inline constexpr std::uint8_t lastRestart = 0xd7;
inline constexpr std::uint8_t startOfImage = 0xd8;     // SOI
inline constexpr std::uint8_t endOfImage = 0xd9;       // EOI
inline constexpr std::uint8_t startOfScan = 0xda;      // SOS
inline constexpr std::uint8_t quantTables = 0xdb;      // DQT
inline constexpr std::uint8_t restartInterval = 0xdd;  // DRI
inline constexpr std::uint8_t exifApp = 0xe1;          // APP1, where EXIF stands
inline constexpr std::uint8_t iccApp = 0xe2;           // APP2, where ICC profiles stand
inline constexpr std::uint8_t comment = 0xfe;          // COM
inline constexpr std::uint8_t temporary = 0x01;        // TEM

inline bool isRestart(std::uint8_t code) {
  return code >= firstRestart && code <= lastRestart;
}
// Markers without a segment after them.
inline bool standsAlone(std::uint8_t code) {
  return code == startOfImage || code == endOfImage || code == temporary || isRestart(code);
}
// Application data (APP0 to APP15).
inline bool isApplication(std::uint8_t code) {
  return code >= 0xe0 && code <= 0xef;
}
// Any frame header, of any coding (SOF0 to SOF15; 0xc4, 0xc8 and 0xcc are
// other markers).
inline bool isFrame(std::uint8_t code) {
  return code >= 0xc0 && code <= 0xcf && code != huffmanTables && code != 0xc8 &&
         code != arithmeticConditioning;
}
// Frames that photos are written in and browsers show.
inline bool isPhotoFrame(std::uint8_t code) {
  return code == baselineFrame || code == extendedFrame || code == progressiveFrame ||
         code == arithmeticFrame || code == arithmeticProgressiveFrame;
}
inline bool isProgressiveFrame(std::uint8_t code) {
  return code == progressiveFrame || code == arithmeticProgressiveFrame || code == 0xc6 ||
         code == 0xce;
}

}  // namespace jpeg

// The markers of a JPEG through a cursor, in order. A segment's length is
// read by `length()` right after its marker, and the segment then passed
// over with `skip()` or read from the cursor by its reader.
class JpegSegments {
 public:
  explicit JpegSegments(ByteCursor& in) : in_(in) {}

  // Whether the bytes open with a start-of-image marker (fill bytes before
  // it, as decoders take them, but nothing else).
  bool start();
  // The next marker's code, the bytes before it passed over; nothing at the
  // end of the file. 0xff 0x00 is no marker (entropy-coded data).
  std::optional<std::uint8_t> next();
  // The segment's length after its marker, its own two bytes left out;
  // nothing when it is cut off or claims fewer than its two bytes.
  std::optional<std::uint32_t> length();
  void skip(std::uint32_t bytes) { in_.skip(bytes); }

 private:
  // After a 0xff: the code, fill bytes passed over.
  std::optional<std::uint8_t> code();

  ByteCursor& in_;
};
