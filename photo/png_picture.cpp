// A PNG is decoded from the row walk of png_format, which holds a row of the
// image data at a time and refuses data that would inflate past the
// picture: each row goes straight into the 8-bit picture, so the whole
// decode holds the picture and two rows, whatever the PNG's kind. The
// picture is the one stb gives for the same file (and gave here before):
// the same channels, 16-bit samples by their high byte, grey of fewer bits
// scaled to the full range, a palette and a tRNS key made into alpha.

#include "photo/png_picture.h"

#include <array>
#include <cstdlib>

namespace {

// What the rows' samples become: the colours of a palette's entries, or the
// key colour that stands for transparent pixels.
struct Colours {
  // Each entry as RGBA; an index past the palette reads opaque black.
  std::array<std::array<unsigned char, 4>, 256> palette{};
  bool transparency = false;      // the palette has alpha, or a key is given
  std::array<unsigned, 3> key{};  // the transparent grey or RGB, in the samples' own range
};

Result<Colours> readColours(File& file, const PngLayout& png) {
  Colours colours;
  for (auto& entry : colours.palette) entry = {0, 0, 0, 255};
  const int colourType = png.header.colourType;
  bool transparencySeen = false;
  for (const auto& chunk : png.ancillary) {
    // Chunks after the image data describe nothing in it.
    if (chunk.offset > png.firstData) break;
    bool palette = chunk.type == "PLTE";
    if (!palette && (chunk.type != "tRNS" || transparencySeen)) continue;
    auto data = readPngChunk(file, chunk);
    if (!data) return data.failure();
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*data)[i]); };
    if (palette) {
      for (std::size_t i = 0; i + 3 <= data->size() && i / 3 < 256; i += 3)
        colours.palette[i / 3] = {byte(i), byte(i + 1), byte(i + 2), 255};
      continue;
    }
    transparencySeen = true;
    if (colourType == pngColour::palette) {
      for (std::size_t i = 0; i < data->size() && i < 256; ++i) colours.palette[i][3] = byte(i);
      colours.transparency = true;
    } else if (colourType == pngColour::grey || colourType == pngColour::rgb) {
      // A key of the wrong length is no key (browsers pass over it).
      std::size_t samples = colourType == pngColour::grey ? 1 : 3;
      if (data->size() != 2 * samples) continue;
      for (std::size_t i = 0; i < samples; ++i) colours.key[i] = bigEndian(*data, 2 * i, 2);
      colours.transparency = true;
    }
  }
  return colours;
}

// The channels of the picture: those of the PNG, with alpha where its
// transparency gives one, and a palette as RGB or RGBA.
int channelsOf(int colourType, bool transparency) {
  switch (colourType) {
    case pngColour::grey:
      return transparency ? 2 : 1;
    case pngColour::rgb:
    case pngColour::palette:
      return transparency ? 4 : 3;
    default:
      return samplesPerPixel(colourType);
  }
}

}  // namespace

Result<DecodedPhoto> decodePng(File& file, std::stop_token stop) {
  auto png = readPngLayout(file, PngReading::photo, stop);
  if (!png) return png.failure();
  auto colours = readColours(file, *png);
  if (!colours) return colours.failure();
  const PngHeader& header = png->header;
  const int depth = header.bitDepth, colourType = header.colourType;
  const int samples = samplesPerPixel(colourType);
  const int channels = channelsOf(colourType, colours->transparency);
  const std::size_t width = header.size.width, height = header.size.height;
  auto noMemory = [] {
    return Error{"decode: no memory for the picture",
                 std::make_error_code(std::errc::not_enough_memory)};
  };
  if (width > SIZE_MAX / channels / height) return noMemory();
  DecodedPhoto decoded;
  decoded.width = static_cast<int>(width);
  decoded.height = static_cast<int>(height);
  decoded.channels = channels;
  decoded.pixels.reset(static_cast<unsigned char*>(std::malloc(width * height * channels)));
  if (!decoded.pixels) return noMemory();

  // Grey of fewer bits is scaled to 0–255 (1 bit: ×255, 2 bits: ×85, 4
  // bits: ×17); palette indices are not.
  const unsigned scale =
      colourType == pngColour::palette || depth >= 8 ? 1 : 255 / ((1u << depth) - 1);
  auto sampleAt = [depth](const unsigned char* row, std::size_t i) -> unsigned {
    switch (depth) {
      case 16:
        return unsigned(row[2 * i]) << 8 | row[2 * i + 1];
      case 8:
        return row[i];
      default: {
        std::size_t bit = i * static_cast<std::size_t>(depth);
        return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
      }
    }
  };
  auto eightBits = [depth, scale](unsigned sample) {
    return static_cast<unsigned char>(depth == 16 ? sample >> 8 : sample * scale);
  };

  std::vector<PngPass> passes = pngPasses(header);
  std::size_t pass = 0;
  std::uint64_t rowInPass = 0;
  unsigned char* pixels = decoded.pixels.get();
  auto visit = [&](std::span<const unsigned char> row) {
    while (rowInPass == passes[pass].height) {
      if (++pass == passes.size()) return false;
      rowInPass = 0;
    }
    const PngPass& at = passes[pass];
    std::size_t y = at.y + rowInPass * at.dy;
    ++rowInPass;
    for (std::size_t i = 0; i < at.width; ++i) {
      std::size_t x = at.x + i * at.dx;
      unsigned char* to = pixels + (y * width + x) * channels;
      if (colourType == pngColour::palette) {
        const auto& entry = colours->palette[sampleAt(row.data(), i)];
        for (int c = 0; c < channels; ++c) to[c] = entry[c];
        continue;
      }
      bool keyed = colours->transparency;
      for (int c = 0; c < samples; ++c) {
        unsigned sample = sampleAt(row.data(), i * samples + c);
        keyed = keyed && sample == colours->key[c];
        to[c] = eightBits(sample);
      }
      if (channels > samples) to[samples] = keyed ? 0 : 255;
    }
    return true;
  };
  if (auto walked = walkPngRows(file, *png, PngReading::photo, visit, stop); !walked)
    return walked.failure();
  return decoded;
}
