#pragma once
// Right pixels from the real engine, the same table on every platform:
// crops of smooth scenes whose dark channels touch 0, and the check that the
// result, shrunk back to the photo's size, stays near the photo.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// An 8-bit picture, 3 (RGB) or 4 (RGBA) channels to a pixel.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<unsigned char> bytes;
  int at(int x, int y, int c) const { return bytes[((y * width) + x) * channels + c]; }
};

// A crop of a smooth scene: each channel runs between its two bounds in
// waves of its own, so that dark channels touch 0 in places, as in shadows.
struct Crop {
  std::string name;
  int side;
  std::vector<std::pair<int, int>> bounds;  // per channel; 4 channels make an RGBA PNG
  bool gray = false;                        // one wave for all three channels
};
void PrintTo(const Crop& crop, std::ostream* out);

Picture paint(const Crop& crop);
std::string encodePng(const Picture& picture);
std::string encodeJpeg(const Picture& picture, int quality);
std::optional<Picture> decodePng(const std::string& png, int channels);
// Each pixel the mean of a factor × factor block (a box filter).
Picture shrink(const Picture& picture, int factor);

// The crops every platform's real-engine tests upload.
extern const std::vector<Crop> pixelCrops;

// A channel that should read near 0 must not read near 255 (a small
// negative value wrapped around), nor drift far in any other way: shrunk
// back to the photo's size, the result stays within the tolerance of the
// photo in every channel of every pixel. The model's frame is left out: on
// some pictures it darkens the outermost 4 result pixels on every driver
// (lavapipe and SwiftShader alike), which says nothing about the driver.
inline constexpr int pixelTolerance = 64;
struct PixelCheck {
  int wrong = 0;      // channel values off by more than the tolerance
  int worst = 0;      // the largest difference
  std::string first;  // where the first wrong one is
};
PixelCheck compareShrunk(const Picture& photo, const Picture& result);

// Uploads the crop to the running tool and checks the answer: a PNG four
// times the size whose pixels pass compareShrunk.
void expectUploadedCropComesBackRight(std::uint16_t port, const Crop& crop);
