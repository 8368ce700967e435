/*
 * Paints small test pictures, packs them as PNG or JPEG in memory, and judges what the upscaler
 * returns for them. In the upload check a crop is painted, encoded and posted, and the answer is
 * decoded, averaged back down to the crop's size and compared channel by channel. Pixels stay row
 * by row with channels interleaved throughout, the order that Picture::at indexes and stb reads
 * and writes.
 */
#include "real_engine/pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>

#include <stb_image.h>
#include <stb_image_write.h>

#include "support/http_client.h"

void PrintTo(const Crop& crop, std::ostream* out) {
  *out << crop.name;
}

// The sine and cosine weights keep the wave within 0 to 1, so no value leaves its channel's
// bounds, which must themselves lie in 0 to 255 to fit a byte.
Picture paint(const Crop& crop) {
  Picture picture{crop.side, crop.side, static_cast<int>(crop.bounds.size()), {}};
  for (int y = 0; y < crop.side; ++y)
    for (int x = 0; x < crop.side; ++x)
      for (int c = 0; c < picture.channels; ++c) {
        // A shared phase gives equal channels only if their bounds are equal too.
        int phase = crop.gray ? 0 : c;
        double wave = 0.5 + 0.25 * std::sin(0.2 * x + 1.7 * phase) +
                      0.25 * std::cos(0.13 * y + 0.07 * x + 2.3 * phase);
        auto [low, high] = crop.bounds[c];
        // For bounds 60 and 150, the first pixel's channel 0 has wave 0.75, so 127.5 rounds to
        // 128.
        picture.bytes.push_back(static_cast<unsigned char>(std::lround(low + (high - low) * wave)));
      }
  return picture;
}

namespace {
// stb may deliver one file in several pieces, so each is appended to the string passed as context.
void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}
}  // namespace

std::string encodePng(const Picture& picture) {
  std::string png;
  stbi_write_png_to_func(appendTo, &png, picture.width, picture.height, picture.channels,
                         picture.bytes.data(), picture.width * picture.channels);
  return png;
}

std::string encodeJpeg(const Picture& picture, int quality) {
  std::string jpeg;
  stbi_write_jpg_to_func(appendTo, &jpeg, picture.width, picture.height, picture.channels,
                         picture.bytes.data(), quality);
  return jpeg;
}

// stb converts to the requested channel count, whatever the file stores; the file's own count
// lands in stored and is not used.
std::optional<Picture> decodePng(const std::string& png, int channels) {
  Picture picture;
  picture.channels = channels;
  int stored = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                static_cast<int>(png.size()), &picture.width,
                                                &picture.height, &stored, channels);
  if (!pixels) return std::nullopt;
  picture.bytes.assign(pixels, pixels + picture.width * picture.height * channels);
  stbi_image_free(pixels);
  return picture;
}

Picture shrink(const Picture& picture, int factor) {
  Picture small{picture.width / factor, picture.height / factor, picture.channels, {}};
  for (int y = 0; y < small.height; ++y)
    for (int x = 0; x < small.width; ++x)
      for (int c = 0; c < picture.channels; ++c) {
        int sum = 0;
        for (int dy = 0; dy < factor; ++dy)
          for (int dx = 0; dx < factor; ++dx)
            sum += picture.at(x * factor + dx, y * factor + dy, c);
        // Adding half the block's area rounds to nearest: with factor 4, a sum of 1000 gives 1008
        // / 16 = 63.
        small.bytes.push_back(
            static_cast<unsigned char>((sum + factor * factor / 2) / (factor * factor)));
      }
  return small;
}

// Equal bounds of 255 hold the last crop's alpha constant, whatever the wave.
const std::vector<Crop> pixelCrops = {
    Crop{"DarkRed", 24, {{60, 150}, {0, 12}, {0, 14}}},
    Crop{"NearBlack", 24, {{0, 18}, {0, 14}, {0, 20}}},
    Crop{"SaturatedCyan", 24, {{0, 10}, {170, 255}, {180, 255}}},
    Crop{"Grayscale", 24, {{40, 200}, {40, 200}, {40, 200}}, true},
    Crop{"OpaqueRgba", 24, {{0, 16}, {20, 90}, {60, 170}, {255, 255}}},
};

// The result must be four times the photo's size, or the reads from back would miss their pixels.
// One skipped photo pixel per side covers four result pixels, so a 24-pixel crop is compared over
// 22 by 22.
PixelCheck compareShrunk(const Picture& photo, const Picture& result) {
  constexpr int frame = 1;
  Picture back = shrink(result, 4);
  PixelCheck check;
  for (int y = frame; y < photo.height - frame; ++y)
    for (int x = frame; x < photo.width - frame; ++x)
      for (int c = 0; c < photo.channels; ++c) {
        int difference = std::abs(back.at(x, y, c) - photo.at(x, y, c));
        check.worst = std::max(check.worst, difference);
        if (difference <= pixelTolerance) continue;
        // The count before the increment is 0 just once, so later misses leave the first position
        // in place.
        if (check.wrong++ == 0)
          check.first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                        std::to_string(c) + ": " + std::to_string(photo.at(x, y, c)) + " became " +
                        std::to_string(back.at(x, y, c));
      }
  return check;
}

void expectUploadedCropComesBackRight(std::uint16_t port, const Crop& crop) {
  Picture photo = paint(crop);
  auto answer = support::request(
      port,
      support::uploadRequest({{"mode", "upscale"}}, {{"photo", "photo.png", encodePng(photo)}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto result = decodePng(answer.body, photo.channels);
  ASSERT_TRUE(result) << "not a PNG";
  // The size checks must come before compareShrunk, which indexes by the photo's size without
  // checking.
  ASSERT_EQ(result->width, photo.width * 4);
  ASSERT_EQ(result->height, photo.height * 4);
  PixelCheck check = compareShrunk(photo, *result);
  EXPECT_EQ(check.wrong, 0) << check.wrong << " channel values off by more than " << pixelTolerance
                            << ", the first at " << check.first;
  std::cout << crop.name << ": largest difference " << check.worst << "\n";
}
