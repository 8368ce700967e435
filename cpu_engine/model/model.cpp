// The text file is read line by line: a magic number, the layer and blob
// counts, then one layer a line ("Type name inputs outputs names... k=v...").
// A parameter key of -23300 - k holds an array for key k: a count, then that
// many comma-separated values. Every count is checked against its bound and
// against the file before anything is sized from it, and each blob must be
// made by exactly one layer before any layer uses it, and used at most once
// (fan-out goes through a split layer), so the graph can be run in file order.
//
// The binary file holds, for each convolution in layer order, its weights
// (a 32-bit tag that says half-precision, then the values, padded to four
// bytes) and then its biases (raw 32-bit floats). It must end exactly where
// the last convolution's biases do.

#include "cpu_engine/model/model.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <span>

#include "platform/files.h"

namespace {

// Builds a Model from two byte strings in two passes over the same object. The text pass splits
// lines into tokens, sorts each layer's parameters by key, checks them against the layer's kind,
// links blobs by index and finally derives channels and scales. The binary pass then fills in the
// convolutions' numbers, and it must come second because the size of each weight block follows
// from the input channels that the text pass works out. Tokens, parameter values and blob names
// are views into the text while it is read, so the text must outlive that pass. The first failure
// ends the reading and is handed up as an error.
constexpr std::string_view magic = "7767517";
constexpr std::uint32_t halfTag = 0x01306B47;
constexpr int arrayKeyBase = -23300;

// ---- Text: lines and tokens --------------------------------------------------

std::vector<std::string_view> tokens(std::string_view line) {
  // The tokens are views into the line, not copies, and a blank line gives an empty list.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
    // After trailing blanks the second loop does not move, so start equals at and no empty token
    // is added.
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

// Hands out the text one line at a time. Blank lines are skipped but still counted, so number() is
// the position in the file of the line that next() returned last.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // The next line that holds a token, or nothing at the end.
  std::optional<std::vector<std::string_view>> next() {
    while (at_ < text_.size()) {
      std::size_t end = text_.find('\n', at_);
      // A last line without a newline runs to the end of the text; at_ then becomes size + 1,
      // which ends the loop on the next call.
      if (end == std::string_view::npos) end = text_.size();
      auto found = tokens(text_.substr(at_, end - at_));
      at_ = end + 1;
      ++number_;
      if (!found.empty()) return found;
    }
    return std::nullopt;
  }
  int number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  int number_ = 0;
};

// The whole token must be a number: "3x", an empty token, "+3" and a value that does not fit an
// int all give nothing.
std::optional<int> parseInt(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> parseFloat(std::string_view text) {
  float value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", so the finite check is what keeps them out of slopes,
  // coefficients and factors.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// ---- Layer parameters ----------------------------------------------------------

// A layer's "k=v" parameters: each key once, each value kept as text until
// the layer's kind says what it must be.
struct Params {
  std::map<int, std::string_view> scalars;
  std::map<int, std::vector<std::string_view>> arrays;
};

// Sorts the tokens after the blob names into scalars and arrays. What a key means is not known
// here; only the form, the array length and duplicates are checked.
Result<Params> parseParams(std::span<const std::string_view> items) {
  Params params;
  for (std::string_view item : items) {
    auto equals = item.find('=');
    if (equals == std::string_view::npos)
      return Error{"parameter without '=': " + std::string(item)};
    auto key = parseInt(item.substr(0, equals));
    if (!key) return Error{"malformed parameter key: " + std::string(item)};
    std::string_view value = item.substr(equals + 1);
    if (*key <= arrayKeyBase) {
      // For example -23310 gives key 10. Even the smallest int gives 2147460348, so the
      // subtraction cannot overflow.
      int id = arrayKeyBase - *key;
      std::vector<std::string_view> values;
      std::size_t comma = value.find(',');
      // Without a comma, substr takes the whole value, so "-23310=0" is an empty array.
      auto count = parseInt(value.substr(0, comma));
      if (!count || *count < 0 || *count > maxLayerBlobs)
        return Error{"malformed array count: " + std::string(item)};
      // Each round drops the text up to the last comma found and keeps what stands before the next
      // one. "1,0.2" has count 1; the loop leaves "0.2", finds no further comma and stores that
      // one value. A trailing comma stores an empty value, which counts here and fails later in
      // parseFloat.
      while (comma != std::string_view::npos) {
        value = value.substr(comma + 1);
        comma = value.find(',');
        values.push_back(value.substr(0, comma));
      }
      if (static_cast<int>(values.size()) != *count)
        return Error{"array count does not match its values: " + std::string(item)};
      // Both maps are searched, so a key given once as a scalar and once as an array also counts
      // as given twice.
      if (params.arrays.count(id) || params.scalars.count(id))
        return Error{"parameter given twice: " + std::string(item)};
      params.arrays[id] = std::move(values);
    } else {
      // Keys from -23299 to -1 are neither a scalar key nor an array key.
      if (*key < 0) return Error{"malformed parameter key: " + std::string(item)};
      if (params.arrays.count(*key) || params.scalars.count(*key))
        return Error{"parameter given twice: " + std::string(item)};
      params.scalars[*key] = value;
    }
  }
  return params;
}

// Reads the layer's parameters against what its kind allows: each key
// known, each integer its required value or within its bounds.
class ParamReader {
 public:
  // Keeps references only, so the layer and the parameters must outlive the reader. The layer's
  // name must already be set, since it starts each error text.
  ParamReader(const Layer& layer, const Params& params) : layer_(layer), params_(params) {}

  // A fallback outside low..high makes the parameter compulsory: with fallback 0 and bounds
  // 1..4096 an absent key is an error, while with fallback 3 and bounds 3..3 it may be left out.
  // Equal bounds pin the key to one value.
  Result<int> integer(int key, int fallback, int low, int high) {
    seen_.push_back(key);
    auto found = params_.scalars.find(key);
    if (found == params_.scalars.end()) {
      if (fallback < low || fallback > high)
        return fail("parameter " + std::to_string(key) + " is missing");
      return fallback;
    }
    auto value = parseInt(found->second);
    if (!value || *value < low || *value > high)
      return fail("parameter " + std::to_string(key) + "=" + std::string(found->second) +
                  " is not supported");
    return *value;
  }
  Result<float> real(int key, float fallback) {
    seen_.push_back(key);
    auto found = params_.scalars.find(key);
    if (found == params_.scalars.end()) return fallback;
    auto value = parseFloat(found->second);
    if (!value) return fail("parameter " + std::to_string(key) + " is not a number");
    return *value;
  }
  // An absent array and one with count 0 both come back empty; the caller decides whether that is
  // acceptable.
  Result<std::vector<float>> reals(int key) {
    seen_.push_back(key);
    std::vector<float> values;
    auto found = params_.arrays.find(key);
    if (found == params_.arrays.end()) return values;
    for (std::string_view text : found->second) {
      auto value = parseFloat(text);
      if (!value)
        return fail("array " + std::to_string(key) + " holds a value that is not a number");
      values.push_back(*value);
    }
    return values;
  }
  // Fails on a parameter that no call above asked for.
  Result<void> noOthers() {
    auto known = [&](int key) { return std::find(seen_.begin(), seen_.end(), key) != seen_.end(); };
    for (const auto& [key, value] : params_.scalars)
      if (!known(key))
        return Error{prefix() + "parameter " + std::to_string(key) + " is not supported"};
    for (const auto& [key, value] : params_.arrays)
      if (!known(key))
        return Error{prefix() + "array " + std::to_string(key) + " is not supported"};
    return {};
  }
  Error fail(const std::string& what) const { return Error{prefix() + what}; }

 private:
  std::string prefix() const { return "layer " + layer_.name + ": "; }
  const Layer& layer_;
  const Params& params_;
  std::vector<int> seen_;
};

// The fixed shape of the convolutions: 3×3, stride 1, dilation 1, padding 1
// on every side, with bias, fp32 arithmetic. A key that is absent takes the
// format's default, which for the kernel, the padding and the bias is not
// what is needed.
Result<void> readConvolution(Layer& layer, ParamReader& read, int& weightCount) {
  auto out = read.integer(0, 0, 1, maxChannels);
  if (!out) return out.failure();
  layer.outChannels = *out;
  // The fallback is what an absent key counts as, and value is the only one accepted. {1, 0, 3}
  // therefore demands an explicit 3, because 0 lies outside 3..3, while {2, 1, 1} lets the key be
  // left out.
  struct Fixed {
    int key, fallback, value;
  };
  const Fixed fixed[] = {
      {1, 0, 3}, {11, 3, 3},                          // kernel width, height
      {2, 1, 1}, {12, 1, 1},                          // dilation
      {3, 1, 1}, {13, 1, 1},                          // stride
      {4, 0, 1}, {14, 1, 1}, {15, 1, 1}, {16, 1, 1},  // padding left, right, top, bottom
      {5, 0, 1},                                      // bias
      {8, 0, 0},                                      // no 8-bit quantisation
  };
  for (Fixed each : fixed)
    if (auto value = read.integer(each.key, each.fallback, each.value, each.value); !value)
      return value.failure();
  // Checked against the channels once the input's are known (checkShapes).
  auto count = read.integer(6, 0, 1, INT32_MAX);
  if (!count) return count.failure();
  // Handed back through the parameter because Layer has no field for it; checkShapes compares it
  // with the channels and it is not needed after that.
  weightCount = *count;
  auto activation = read.integer(9, 0, 0, 2);
  if (!activation) return activation.failure();
  // The bounds above let 1 through so that it gets this clearer message instead of the general
  // one.
  if (*activation == 1) return read.fail("only leaky ReLU (activation 2) is supported");
  auto slopes = read.reals(10);
  if (!slopes) return slopes.failure();
  // Activation and slope must agree: "9=2" with "-23310=1,0.2" gives a slope of 0.2, "9=2" alone
  // fails, and so does a slope with activation 0.
  layer.leaky = *activation == 2;
  if (layer.leaky) {
    if (slopes->size() != 1) return read.fail("leaky ReLU needs one slope");
    layer.slope = (*slopes)[0];
  } else if (!slopes->empty()) {
    return read.fail("activation parameters without an activation");
  }
  return read.noOthers();
}

// Sets the layer's kind from its type word, along with the fields that kind uses. A convolution
// returns early because readConvolution makes its own noOthers call; the other kinds share the one
// at the end. For them weightCount keeps the caller's value.
Result<void> readLayerParams(Layer& layer, std::string_view type, const Params& params,
                             int& weightCount) {
  ParamReader read(layer, params);
  if (type == "Input") {
    layer.kind = LayerKind::input;
    // The two values are checked and then dropped; asking for them marks them as seen, so noOthers
    // does not refuse them.
    for (int key : {0, 1})
      if (auto value = read.integer(key, 0, 0, INT32_MAX); !value) return value.failure();
    // A picture (3 channels) by default; a part of a network may take features.
    auto channels = read.integer(2, 3, 1, maxChannels);
    if (!channels) return channels.failure();
    layer.outChannels = *channels;
  } else if (type == "Convolution") {
    layer.kind = LayerKind::convolution;
    return readConvolution(layer, read, weightCount);
  } else if (type == "Split") {
    layer.kind = LayerKind::split;
  } else if (type == "Concat") {
    layer.kind = LayerKind::concat;
    if (auto axis = read.integer(0, 0, 0, 0); !axis) return axis.failure();
  } else if (type == "Eltwise") {
    layer.kind = LayerKind::weightedSum;
    if (auto operation = read.integer(0, 1, 1, 1); !operation) return operation.failure();
    auto coefficients = read.reals(1);
    if (!coefficients) return coefficients.failure();
    layer.coefficients = std::move(*coefficients);
  } else if (type == "BinaryOp") {
    layer.kind = LayerKind::add;
    for (int key : {0, 1})
      if (auto value = read.integer(key, 0, 0, 0); !value) return value.failure();
  } else if (type == "Interp") {
    layer.kind = LayerKind::nearest;
    // The fallback 0 lies outside 1..1, so this parameter must be present.
    if (auto method = read.integer(0, 0, 1, 1); !method) return method.failure();
    auto height = read.real(1, 1.f);
    if (!height) return height.failure();
    auto width = read.real(2, 1.f);
    if (!width) return width.failure();
    for (int key : {3, 4})
      if (auto value = read.integer(key, 0, 0, 0); !value) return value.failure();
    // Both numbers are finite here, and the range is checked before the cast below. 2 and 2 pass;
    // 2.5 fails because its floor is 2, and 0 fails because it is below 1.
    if (*height != *width || *width != std::floor(*width) || *width < 1 || *width > maxFactor)
      return read.fail("only the same whole factor from 1 to 8 in both directions is supported");
    layer.factor = static_cast<int>(*width);
  } else {
    return Error{"layer " + layer.name + ": the layer type " + std::string(type) +
                 " is not supported"};
  }
  return read.noOthers();
}

// ---- The graph: blobs made once, used once, channels and sizes that fit -------

struct Counts {
  int inputs, outputs;  // -1: any number from 1 on
};

Counts blobCounts(LayerKind kind) {
  switch (kind) {
    case LayerKind::input:
      return {0, 1};
    case LayerKind::split:
      return {1, -1};
    case LayerKind::concat:
    case LayerKind::weightedSum:
      return {-1, 1};
    case LayerKind::add:
      return {2, 1};
    case LayerKind::convolution:
    case LayerKind::nearest:
      return {1, 1};
  }
  // Reached only by a value outside the enum, since each kind returns above.
  return {0, 0};
}

// Channels and scale of each layer's outputs from its inputs'.
Result<void> checkShapes(Model& model, const std::vector<int>& weightCounts) {
  auto& channels = model.blobChannels;
  auto& scale = model.blobScale;
  // One pass in file order is enough: readGraph accepts an input only if an earlier layer made it,
  // so its channels and scale are already filled in.
  for (std::size_t index = 0; index < model.layers.size(); ++index) {
    Layer& layer = model.layers[index];
    auto fail = [&](const std::string& what) { return Error{"layer " + layer.name + ": " + what}; };
    // The first input sets the values the others are compared with. The 3 and 1 serve a layer
    // without inputs, and the input case below then puts its own channel count in place of the 3.
    int inChannels = layer.inputs.empty() ? 3 : channels[layer.inputs[0]];
    int inScale = layer.inputs.empty() ? 1 : scale[layer.inputs[0]];
    int outChannels = inChannels, outScale = inScale;
    // Sizes must match for every kind with several inputs; channels are compared only for the
    // sums, since concat may join different counts.
    for (int blob : layer.inputs)
      if (scale[blob] != inScale) return fail("inputs of different sizes");
    switch (layer.kind) {
      case LayerKind::input:
        outChannels = layer.outChannels;
        break;
      case LayerKind::split:
        break;
      case LayerKind::convolution: {
        // Each pair of input and output channel has 3 × 3 = 9 weights, so 3 channels in and 64 out
        // need 64 × 3 × 9 = 1728.
        std::int64_t expected = std::int64_t{layer.outChannels} * inChannels * 9;
        if (weightCounts[index] != expected)
          return fail("weight count " + std::to_string(weightCounts[index]) + " does not fit " +
                      std::to_string(inChannels) + " input channels");
        // readWeights sizes its block from this value.
        layer.inChannels = inChannels;
        outChannels = layer.outChannels;
        break;
      }
      case LayerKind::concat:
        outChannels = 0;
        // At most 64 inputs of 4096 channels are added, 262144 in all, so the sum fits an int
        // before it is checked.
        for (int blob : layer.inputs) outChannels += channels[blob];
        if (outChannels > maxChannels) return fail("too many channels");
        break;
      case LayerKind::weightedSum:
        // Without coefficients the layer is a plain sum. Filling in the ones here means that each
        // weightedSum layer leaves this function with one coefficient per input.
        if (layer.coefficients.empty()) layer.coefficients.assign(layer.inputs.size(), 1.f);
        if (layer.coefficients.size() != layer.inputs.size())
          return fail("one coefficient per input needed");
        [[fallthrough]];
      case LayerKind::add:
        for (int blob : layer.inputs)
          if (channels[blob] != inChannels) return fail("inputs with different channels");
        break;
      case LayerKind::nearest:
        // Factors multiply along the path: three layers of 2 reach 8, and a fourth would make 16
        // and fail. Both operands are at most 8, so the product cannot overflow.
        outScale = inScale * layer.factor;
        if (outScale > maxFactor) return fail("enlarges more than 8 times in all");
        break;
    }
    for (int blob : layer.outputs) {
      channels[blob] = outChannels;
      scale[blob] = outScale;
    }
  }
  if (model.blobChannels[model.output] != 3) return Error{"the result does not have 3 channels"};
  model.scale = model.blobScale[model.output];
  return {};
}

// A blob's index is the order in which it was made. blobs, used and model.blobNames grow together
// by that index, and weightCounts grows in step with model.layers; checkShapes relies on the
// latter.
Result<void> readGraph(std::string_view param, Model& model) {
  Lines lines(param);
  auto first = lines.next();
  if (!first || first->size() != 1 || (*first)[0] != magic)
    return Error{"model: not a model description (no magic number 7767517)"};
  auto counts = lines.next();
  // Both stay empty if the line is missing or does not hold two tokens, so the single check below
  // covers those cases along with bad numbers and bounds.
  std::optional<int> layerCount, blobCount;
  if (counts && counts->size() == 2) {
    layerCount = parseInt((*counts)[0]);
    blobCount = parseInt((*counts)[1]);
  }
  if (!layerCount || !blobCount || *layerCount < 1 || *layerCount > maxLayers || *blobCount < 1 ||
      *blobCount > maxBlobs)
    return Error{"model: malformed layer and blob counts"};

  std::map<std::string_view, int> blobs;  // name → index
  std::vector<bool> used;
  std::vector<int> weightCounts;
  for (int index = 0; index < *layerCount; ++index) {
    auto line = lines.next();
    if (!line)
      return Error{"model: " + std::to_string(index) + " layers of " + std::to_string(*layerCount) +
                   " listed"};
    std::string where = "model line " + std::to_string(lines.number()) + ": ";
    const auto& items = *line;
    if (items.size() < 4) return Error{where + "too short for a layer"};
    Layer layer;
    layer.name = std::string(items[1]);
    auto inputCount = parseInt(items[2]);
    auto outputCount = parseInt(items[3]);
    // The order matters: the counts are known to be present and within 0..64 before they are added
    // up. A layer with one input and one output needs at least 4 + 1 + 1 = 6 tokens, and its
    // parameters start at items[6].
    if (!inputCount || !outputCount || *inputCount < 0 || *outputCount < 0 ||
        *inputCount > maxLayerBlobs || *outputCount > maxLayerBlobs ||
        items.size() < 4u + *inputCount + *outputCount)
      return Error{where + "malformed blob counts"};
    // Inputs are looked up before the outputs are registered, so a layer cannot consume its own
    // output.
    for (int i = 0; i < *inputCount; ++i) {
      auto found = blobs.find(items[4 + i]);
      if (found == blobs.end())
        return Error{where + "blob " + std::string(items[4 + i]) + " is used before it is made"};
      if (used[found->second])
        return Error{where + "blob " + std::string(items[4 + i]) + " is used twice"};
      used[found->second] = true;
      layer.inputs.push_back(found->second);
    }
    for (int i = 0; i < *outputCount; ++i) {
      std::string_view name = items[4 + *inputCount + i];
      if (blobs.count(name)) return Error{where + "blob " + std::string(name) + " is made twice"};
      // Checked before the insertion, so the number of blobs never passes the listed count, which
      // later sizes the per-blob tables.
      if (static_cast<int>(blobs.size()) == *blobCount)
        return Error{where + "more blobs than listed"};
      int blob = static_cast<int>(blobs.size());
      blobs[name] = blob;
      used.push_back(false);
      model.blobNames.emplace_back(name);
      layer.outputs.push_back(blob);
    }
    auto params = parseParams(std::span(items).subspan(4 + *inputCount + *outputCount));
    if (!params) return Error{where + params.error()};
    int weightCount = 0;
    if (auto read = readLayerParams(layer, items[0], *params, weightCount); !read)
      return read.failure();
    // Layers other than convolutions add a 0, which keeps the indexes aligned with model.layers.
    weightCounts.push_back(weightCount);
    Counts expected = blobCounts(layer.kind);
    // A count of -1 asks for at least one blob. This check has to come before outputs[0] is read
    // below and before later code reads inputs[0] of a convolution.
    if ((expected.inputs >= 0 ? *inputCount != expected.inputs : *inputCount < 1) ||
        (expected.outputs >= 0 ? *outputCount != expected.outputs : *outputCount < 1))
      return Error{where + "layer " + layer.name + " has the wrong number of blobs"};
    if (layer.kind == LayerKind::input) {
      if (model.input >= 0) return Error{where + "a second input layer"};
      model.input = layer.outputs[0];
    }
    model.layers.push_back(std::move(layer));
  }
  if (lines.next()) return Error{"model: more layers than listed"};
  if (static_cast<int>(blobs.size()) != *blobCount) return Error{"model: fewer blobs than listed"};
  if (model.input < 0) return Error{"model: no input layer"};
  // The result is the one blob left unused. The input blob is passed over, so a model that holds
  // nothing but an input layer ends with "no result blob".
  for (int blob = 0; blob < *blobCount; ++blob) {
    if (used[blob] || blob == model.input) continue;
    if (model.output >= 0) return Error{"model: more than one result blob"};
    model.output = blob;
  }
  if (model.output < 0) return Error{"model: no result blob"};
  // checkShapes writes to these by blob index, so they need their full size first.
  model.blobChannels.assign(*blobCount, 0);
  model.blobScale.assign(*blobCount, 1);
  return checkShapes(model, weightCounts);
}

// ---- Binary: the convolutions' weights -------------------------------------------

class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - at_; }
  std::uint32_t word() {
    std::uint32_t value = 0;
    // The lowest byte comes first whatever the machine's own byte order; halfTag is stored as 47
    // 6B 30 01.
    for (int i = 0; i < 4; ++i)
      value |= std::uint32_t(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    at_ += 4;
    return value;
  }
  std::uint16_t half() {
    auto value = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes_[at_]) |
                                            static_cast<unsigned char>(bytes_[at_ + 1]) << 8);
    at_ += 2;
    return value;
  }
  void skip(std::size_t count) { at_ += count; }
  std::size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Widens a 16-bit float (1 sign, 5 exponent, 10 mantissa bits) to 32 bits without loss for finite
// values. The sign moves from bit 15 to bit 31.
float fromHalf(std::uint16_t half) {
  std::uint32_t sign = std::uint32_t(half & 0x8000) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1f;
  std::uint32_t mantissa = half & 0x3ff;
  if (exponent == 0) {
    // Zero or subnormal: mantissa × 2^-24, exact in single precision.
    float value = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -value : value;
  }
  // Infinities and NaNs stay what they are, so the finite check in readWeights can refuse them.
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000 | (mantissa << 13));
  // The exponent bias goes from 15 to 127, hence + 112, and the mantissa from 10 to 23 bits, hence
  // the shift by 13. 0x3E00 has exponent 15 and mantissa 0x200: 15 + 112 = 127 and 0x200 << 13 =
  // 0x400000, which is 1.5.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

Result<void> readWeights(std::string_view bin, Model& model) {
  Bytes bytes(bin);
  for (Layer& layer : model.layers) {
    if (layer.kind != LayerKind::convolution) continue;
    auto fail = [&](const std::string& what) {
      return Error{"model weights at byte " + std::to_string(bytes.at()) + ", layer " + layer.name +
                   ": " + what};
    };
    std::size_t count = std::size_t(layer.outChannels) * layer.inChannels * 9;
    // Rounds up to whole groups of four bytes: 9 weights take 18 bytes and are stored in 20, so 2
    // are skipped after them.
    std::size_t stored = (count * 2 + 3) / 4 * 4;
    // Covers the tag, the padded weights and the biases at once, so the reads below need no checks
    // of their own and nothing is allocated for data the file lacks. One channel in and one out
    // need 4 + 20 + 4 = 28 bytes.
    if (bytes.left() < 4 + stored + 4 * std::size_t(layer.outChannels))
      return fail("the file ends early");
    if (bytes.word() != halfTag) return fail("only half-precision weights are supported");
    layer.weights.resize(count);
    for (float& weight : layer.weights) weight = fromHalf(bytes.half());
    bytes.skip(stored - count * 2);
    layer.bias.resize(layer.outChannels);
    for (float& bias : layer.bias) bias = std::bit_cast<float>(bytes.word());
    // Runs after the whole layer is read, so the byte position in these errors is the end of the
    // layer's biases, not the place of the bad value.
    for (float value : layer.weights)
      if (!std::isfinite(value)) return fail("a weight is not a finite number");
    for (float value : layer.bias)
      if (!std::isfinite(value)) return fail("a bias is not a finite number");
  }
  if (bytes.left() != 0)
    return Error{"model weights: " + std::to_string(bytes.left()) +
                 " bytes after the last convolution's"};
  return {};
}

// The size is compared with the limit before the buffer is allocated. An empty file gives an empty
// string.
Result<std::string> readBounded(const std::filesystem::path& path, std::size_t limit) {
  auto file = File::openRead(path);
  if (!file) return file.failure();
  auto info = file->info();
  if (!info) return info.failure();
  if (info->size > limit)
    return Error{"read " + utf8(path) + ": larger than " + std::to_string(limit) + " bytes"};
  std::string bytes(static_cast<std::size_t>(info->size), '\0');
  std::size_t have = 0;
  // One read may return less than was asked for, so it repeats until the buffer is full. A read of
  // 0 bytes means the file became shorter after its size was taken, and without the check below
  // the loop would not end.
  while (have < bytes.size()) {
    auto got = file->read(std::span(bytes).subspan(have));
    if (!got) return got.failure();
    if (*got == 0) return Error{"read " + utf8(path) + ": the file ended early"};
    have += *got;
  }
  return bytes;
}

}  // namespace

// The limits are tested here as well because this function can be called with bytes that did not
// come through loadModel. The returned model owns its names and numbers and keeps no view into
// either input.
Result<Model> readModel(std::string_view param, std::string_view bin) {
  if (param.size() > maxParamBytes) return Error{"model: description too large"};
  if (bin.size() > maxBinBytes) return Error{"model: weights too large"};
  Model model;
  if (auto graph = readGraph(param, model); !graph) return graph.failure();
  if (auto weights = readWeights(bin, model); !weights) return weights.failure();
  return model;
}

// The description is read first, so a missing one is reported before up to 512 MiB of weights are
// loaded.
Result<Model> loadModel(const std::filesystem::path& folder, std::string_view name) {
  auto param = readBounded(folder / (std::string(name) + ".param"), maxParamBytes);
  if (!param) return param.failure();
  auto bin = readBounded(folder / (std::string(name) + ".bin"), maxBinBytes);
  if (!bin) return bin.failure();
  return readModel(*param, *bin);
}

double multiplyAdds(const Model& model) {
  double total = 0;
  for (const Layer& layer : model.layers) {
    if (layer.kind != LayerKind::convolution) continue;
    double scale = model.blobScale[layer.inputs[0]];
    // A blob at scale 2 has 2 × 2 pixels for each input pixel, so a convolution with 3 channels in
    // and 64 out counts 1728 at scale 1 and 6912 at scale 2. Biases, activations and the other
    // layer kinds are not counted.
    total += 9.0 * layer.inChannels * layer.outChannels * scale * scale;
  }
  return total;
}
