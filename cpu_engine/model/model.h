#pragma once
// The upscaling network as the engine's model files describe it: a text file
// (".param") that lists the layers and the named blobs between them, and a
// binary file (".bin") that holds the convolutions' weights in layer order.
// Only the layer kinds that an RGB upscaling network of 3×3 convolutions
// needs are read; anything else is refused with an error that names the
// layer and what is not supported.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

enum class LayerKind {
  input,        // the picture (RGB, 3 channels) or features: outChannels channels
  convolution,  // 3×3, stride 1, zero padding 1, with bias; optionally leaky ReLU
  split,        // hands one blob to several consumers
  concat,       // the inputs' channels one after the other
  weightedSum,  // Σ coefficient × input
  add,          // the sum of two inputs
  nearest,      // enlarged `factor` times by repeating each pixel
};

struct Layer {
  LayerKind kind = LayerKind::input;
  std::string name;
  std::vector<int> inputs;   // blob indexes
  std::vector<int> outputs;  // blob indexes

  // convolution; outChannels also for the input
  int inChannels = 0;
  int outChannels = 0;
  std::vector<float> weights;  // [out][in][3][3]
  std::vector<float> bias;     // [out]
  bool leaky = false;          // leaky ReLU after the bias
  float slope = 0;             // its slope below zero

  std::vector<float> coefficients;  // weightedSum: one per input
  int factor = 1;                   // nearest
};

struct Model {
  std::vector<Layer> layers;      // in an order where each blob is made before it is used
  std::vector<int> blobChannels;  // per blob
  std::vector<int> blobScale;     // per blob: how many times the picture's size it is
  std::vector<std::string> blobNames;
  int input = -1;   // the picture's blob
  int output = -1;  // the one blob that nothing consumes: the result
  int scale = 1;    // the result's size over the picture's
};

// Bounds on what the reader accepts, known before anything is allocated.
inline constexpr std::size_t maxParamBytes = 4 << 20;
inline constexpr std::size_t maxBinBytes = 512u << 20;
inline constexpr int maxLayers = 4096;
inline constexpr int maxBlobs = 8192;
inline constexpr int maxLayerBlobs = 64;  // inputs or outputs of one layer
inline constexpr int maxChannels = 4096;
inline constexpr int maxFactor = 8;

// Reads the model from the bytes of its two files.
Result<Model> readModel(std::string_view param, std::string_view bin);

// Reads `name`.param and `name`.bin in `folder`.
Result<Model> loadModel(const std::filesystem::path& folder, std::string_view name);

// The model's multiply-adds for one pixel of its input.
double multiplyAdds(const Model& model);
