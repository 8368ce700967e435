// Reads arbitrary bytes as the two model files: the first four bytes give
// the description's length (little-endian), the description follows, and
// the rest is the weights. Whatever the reader accepts must hold together:
// every blob made and sized, every convolution's weights and biases of the
// size its channels give, the result 3 channels at the model's scale.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cpu_engine/model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t paramLength = data[0] | data[1] << 8 | data[2] << 16 | std::size_t(data[3]) << 24;
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  if (paramLength > rest.size()) paramLength = rest.size();
  auto model = readModel(rest.substr(0, paramLength), rest.substr(paramLength));
  if (!model) {
    if (model.error().empty()) std::abort();
    return 0;
  }
  std::size_t blobs = model->blobChannels.size();
  if (model->input < 0 || model->output < 0 || std::size_t(model->output) >= blobs) std::abort();
  if (model->blobChannels[model->output] != 3) std::abort();
  if (model->blobScale[model->output] != model->scale) std::abort();
  for (const Layer& layer : model->layers) {
    for (int blob : layer.inputs)
      if (blob < 0 || std::size_t(blob) >= blobs || model->blobChannels[blob] < 1) std::abort();
    if (layer.kind != LayerKind::convolution) continue;
    if (layer.inChannels != model->blobChannels[layer.inputs[0]]) std::abort();
    if (layer.weights.size() != std::size_t(layer.outChannels) * layer.inChannels * 9) std::abort();
    if (layer.bias.size() != std::size_t(layer.outChannels)) std::abort();
    for (float weight : layer.weights)
      if (!std::isfinite(weight)) std::abort();
  }
  return 0;
}
