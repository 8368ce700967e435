#include "cpu_engine/model/stages.h"

#include <algorithm>

namespace {

// The given layers of `model` as a model of their own, from `input` to
// `output`. A layer that makes `input` is left out: the new model is given
// that blob as its picture.
Model part(const Model& model, const std::vector<bool>& chosen, int input, int output) {
  Model result;
  std::vector<int> renamed(model.blobChannels.size(), -1);
  auto blob = [&](int old) {
    if (renamed[old] < 0) {
      renamed[old] = static_cast<int>(result.blobChannels.size());
      result.blobChannels.push_back(model.blobChannels[old]);
      result.blobScale.push_back(model.blobScale[old] / model.blobScale[input]);
      result.blobNames.push_back(model.blobNames[old]);
    }
    return renamed[old];
  };
  if (input != model.input) {
    Layer picture;
    picture.name = model.blobNames[input];
    picture.outputs = {blob(input)};
    result.layers.push_back(std::move(picture));
  }
  for (std::size_t index = 0; index < model.layers.size(); ++index) {
    if (!chosen[index]) continue;
    Layer layer = model.layers[index];
    for (int& each : layer.inputs) each = blob(each);
    for (int& each : layer.outputs) each = blob(each);
    result.layers.push_back(std::move(layer));
  }
  result.input = blob(input);
  result.output = blob(output);
  result.scale = model.blobScale[output] / model.blobScale[input];
  return result;
}

// Walked back from the result: how many pixels of each blob beyond a piece
// its result depends on. A 3×3 convolution adds one at its own size; an
// enlargement by f needs ⌈m / f⌉ of its input for m of its output, since
// the pieces start at whole pixels of the smallest size.
int reachOf(const Model& tail) {
  std::vector<int> margin(tail.blobChannels.size(), 0);
  for (auto layer = tail.layers.rbegin(); layer != tail.layers.rend(); ++layer) {
    int needed = 0;
    for (int output : layer->outputs) needed = std::max(needed, margin[output]);
    if (layer->kind == LayerKind::convolution) needed += 1;
    if (layer->kind == LayerKind::nearest) needed = (needed + layer->factor - 1) / layer->factor;
    for (int input : layer->inputs) margin[input] = std::max(margin[input], needed);
  }
  return margin[tail.input];
}

}  // namespace

Result<Stages> splitAtEnlargement(const Model& model) {
  auto first = std::find_if(model.layers.begin(), model.layers.end(),
                            [](const Layer& layer) { return layer.kind == LayerKind::nearest; });
  if (first == model.layers.end()) return Error{"the model has no enlargement to split at"};
  int features = first->inputs[0];

  // The trunk: every layer that the features depend on.
  std::size_t layers = model.layers.size();
  std::vector<bool> needed(model.blobChannels.size(), false), inTrunk(layers, false);
  needed[features] = true;
  for (std::size_t index = layers; index-- > 0;) {
    const Layer& layer = model.layers[index];
    if (std::none_of(layer.outputs.begin(), layer.outputs.end(),
                     [&](int blob) { return needed[blob]; }))
      continue;
    inTrunk[index] = true;
    for (int input : layer.inputs) needed[input] = true;
  }
  std::vector<bool> inTail(layers), madeByTrunk(model.blobChannels.size(), false);
  for (std::size_t index = 0; index < layers; ++index) {
    inTail[index] = !inTrunk[index];
    if (inTrunk[index])
      for (int output : model.layers[index].outputs) madeByTrunk[output] = true;
  }
  for (std::size_t index = 0; index < layers; ++index) {
    if (!inTail[index]) continue;
    for (int input : model.layers[index].inputs)
      if (madeByTrunk[input] && input != features)
        return Error{"the layer " + model.layers[index].name +
                     " after the enlargement reads the blob " + model.blobNames[input] +
                     " from before it: the model cannot be split there"};
  }
  if (madeByTrunk[model.output]) return Error{"the model's result is made before its enlargement"};

  Stages stages;
  stages.trunk = part(model, inTrunk, model.input, features);
  stages.tail = part(model, inTail, features, model.output);
  stages.reach = reachOf(stages.tail);
  stages.trunkWork = multiplyAdds(stages.trunk);
  stages.tailWork = multiplyAdds(stages.tail);
  return stages;
}
