// The walk of the network's graph, the same for every convolution library:
// the order of the layers, where each blob lives, the sums, the enlargements
// and the memory. The convolutions are the library's (convolution.h), and so
// is the layout of the tensors: `group` channels side by side per pixel.
//
// In that layout the channels from a multiple of the group on are one
// contiguous stretch of memory, a tensor of its own. That makes concatenation
// free: before the run, each concatenation's inputs are placed in the
// channels of one shared buffer, where the layers that make them write
// directly, and a concatenation of inputs that lie side by side is a view of
// that buffer. Only inputs that cannot be placed (one already placed
// elsewhere) are copied. Buffers are taken from a pool when their first blob
// is written and given back after their last blob is read.

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "cpu_engine/network/convolution.h"
#include "cpu_engine/network/network.h"
#include "cpu_engine/network/workers.h"

namespace {

struct Place {
  int buffer = -1;
  int offset = 0;  // first channel in the buffer
};

struct Buffer {
  int channels = 0;
  int scale = 1;
  int firstWrite = 0;  // layer index
  int lastRead = -1;   // layer index; the result's buffer is never given back
};

// A convolution whose result only a sum of two reads: it writes the sum
// itself (Convolutions::convolveAndAdd), into the sum's output, and the sum
// is left out.
struct Fused {
  int sum = -1;     // the sum's layer index
  int addend = -1;  // the sum's other input (blob)
  float convolutionScale = 1, addendScale = 1;
};

// Where each blob lives: a blob handed on by a split lives where its source does.
struct Layout {
  std::vector<int> source;   // per blob
  std::vector<Place> place;  // per blob, by source
  std::vector<Buffer> buffers;
  // Per concatenation, per input: whether it must be copied to its slot.
  std::map<int, std::vector<bool>> copies;
  // Per blob: a concatenation's output, whose channels are its inputs'.
  std::vector<bool> gathered;
  // Per convolution that writes a sum (by layer index), and the sums left out.
  std::map<int, Fused> fused;
  std::vector<bool> leftOut;  // per layer
};

bool overlaps(const Layout& layout, const Model& model, int buffer, int offset, int channels) {
  for (std::size_t blob = 0; blob < layout.place.size(); ++blob) {
    const Place& other = layout.place[blob];
    // A concatenation's output holds its inputs' channels, no channels of its own.
    if (other.buffer != buffer || layout.source[blob] != static_cast<int>(blob) ||
        layout.gathered[blob])
      continue;
    int otherChannels = model.blobChannels[blob];
    if (offset < other.offset + otherChannels && other.offset < offset + channels) return true;
  }
  return false;
}

int newBuffer(Layout& layout, int channels, int scale) {
  layout.buffers.push_back({channels, scale});
  return static_cast<int>(layout.buffers.size()) - 1;
}

// The concatenation's inputs, when they lie side by side in one buffer, as a
// place for its output.
std::optional<Place> sideBySide(const Layout& layout, const Model& model, const Layer& layer) {
  Place first = layout.place[layout.source[layer.inputs[0]]];
  if (first.buffer < 0) return std::nullopt;
  int offset = first.offset;
  for (int input : layer.inputs) {
    Place place = layout.place[layout.source[input]];
    if (place.buffer != first.buffer || place.offset != offset) return std::nullopt;
    offset += model.blobChannels[input];
  }
  return first;
}

// Per layer, for a convolution whose input is the previous convolution's
// input followed by its output, in one buffer, the previous one's index
// (Tensor::extends); -1 for every other layer. Each blob is written once,
// and the check that no layer between the two writes into those channels
// keeps it true whatever the graph.
std::vector<int> extensions(const Model& model, const Layout& layout) {
  std::vector<int> extends(model.layers.size(), -1);
  int previous = -1;
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    const Layer& layer = model.layers[index];
    if (layer.kind != LayerKind::convolution) continue;
    if (previous >= 0) {
      const Layer& before = model.layers[previous];
      Place first = layout.place[before.inputs[0]];
      Place made = layout.place[before.outputs[0]];
      Place place = layout.place[layer.inputs[0]];
      int channels = before.inChannels + before.outChannels;
      bool follows = place.buffer == first.buffer && place.offset == first.offset &&
                     made.buffer == first.buffer &&
                     made.offset == first.offset + before.inChannels &&
                     layer.inChannels == channels;
      for (int between = previous + 1; follows && between < index; ++between) {
        const Layer& other = model.layers[between];
        Storage storage = infoOf(other.kind).storage;
        auto copies = layout.copies.find(between);
        bool copiesNothing =
            copies == layout.copies.end() ||
            std::none_of(copies->second.begin(), copies->second.end(), [](bool c) { return c; });
        if (storage == Storage::input || (storage == Storage::sideBySide && copiesNothing))
          continue;  // writes nothing
        for (int output : other.outputs) {
          Place written = layout.place[output];
          if (written.buffer == first.buffer && written.offset < first.offset + channels &&
              first.offset < written.offset + model.blobChannels[output])
            follows = false;
        }
      }
      if (follows) extends[index] = previous;
    }
    previous = index;
  }
  return extends;
}

// The sums of two whose one input is a convolution's result that nothing
// else reads, made before the other input, where the library can add:
// the convolution's result is then an alias of the sum's (as a split's
// outputs are of its input), so it is written where the sum's goes.
void fuseSums(Layout& layout, const Model& model,
              const std::function<bool(int, const Layer&)>& adds) {
  std::size_t blobs = model.blobChannels.size();
  std::vector<int> readers(blobs, 0), madeBy(blobs, -1);
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    for (int input : model.layers[index].inputs) ++readers[layout.source[input]];
    for (int output : model.layers[index].outputs) madeBy[output] = index;
  }
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    const Layer& sum = model.layers[index];
    if (sum.kind != LayerKind::weightedSum && sum.kind != LayerKind::add) continue;
    if (sum.inputs.size() != 2) continue;
    for (int k = 0; k < 2; ++k) {
      int result = sum.inputs[k], other = sum.inputs[1 - k];
      int convolution = madeBy[result];
      if (convolution < 0 || model.layers[convolution].kind != LayerKind::convolution) continue;
      int otherSource = layout.source[other];
      if (layout.source[result] != result || readers[result] != 1 || result == model.output ||
          madeBy[otherSource] >= convolution || !adds(convolution, model.layers[convolution]) ||
          model.blobChannels[other] != model.blobChannels[result] ||
          model.blobScale[other] != model.blobScale[result])
        continue;
      bool weighted = sum.kind == LayerKind::weightedSum;
      layout.fused[convolution] = {index, other, weighted ? sum.coefficients[k] : 1.f,
                                   weighted ? sum.coefficients[1 - k] : 1.f};
      layout.leftOut[index] = true;
      layout.source[result] = sum.outputs[0];
      break;
    }
  }
}

Layout plan(const Model& model, int group, const std::function<bool(int, const Layer&)>& adds) {
  Layout layout;
  std::size_t blobs = model.blobChannels.size();
  layout.source.resize(blobs);
  layout.place.assign(blobs, {});
  layout.gathered.assign(blobs, false);
  layout.leftOut.assign(model.layers.size(), false);
  for (std::size_t blob = 0; blob < blobs; ++blob) layout.source[blob] = static_cast<int>(blob);
  for (const Layer& layer : model.layers)
    if (infoOf(layer.kind).storage == Storage::sideBySide) layout.gathered[layer.outputs[0]] = true;
  for (const Layer& layer : model.layers)
    if (infoOf(layer.kind).storage == Storage::input)
      for (int output : layer.outputs) layout.source[output] = layout.source[layer.inputs[0]];
  fuseSums(layout, model, adds);

  // The last concatenations first: the widest of a chain claims the buffer.
  for (int index = static_cast<int>(model.layers.size()) - 1; index >= 0; --index) {
    const Layer& layer = model.layers[index];
    if (infoOf(layer.kind).storage != Storage::sideBySide) continue;
    int output = layer.outputs[0];
    if (layout.place[output].buffer < 0) {
      if (auto view = sideBySide(layout, model, layer)) {
        layout.place[output] = *view;
        layout.source[output] = -1;  // a view: it owns no channels of its own
        continue;
      }
      layout.place[output] = {
          newBuffer(layout, model.blobChannels[output], model.blobScale[output]), 0};
    }
    Place base = layout.place[output];
    std::vector<bool> copy;
    int offset = base.offset;
    for (int input : layer.inputs) {
      int source = layout.source[input];
      int channels = model.blobChannels[input];
      Place want{base.buffer, offset};
      bool placed =
          layout.place[source].buffer == want.buffer && layout.place[source].offset == want.offset;
      if (!placed && layout.place[source].buffer < 0 && channels % group == 0 &&
          offset % group == 0 && !overlaps(layout, model, want.buffer, want.offset, channels)) {
        layout.place[source] = want;
        placed = true;
      }
      copy.push_back(!placed);
      offset += channels;
    }
    layout.copies[index] = std::move(copy);
  }
  for (std::size_t blob = 0; blob < blobs; ++blob) {
    if (layout.source[blob] != static_cast<int>(blob) || layout.place[blob].buffer >= 0) continue;
    layout.place[blob] = {newBuffer(layout, model.blobChannels[blob], model.blobScale[blob]), 0};
  }
  for (std::size_t blob = 0; blob < blobs; ++blob)
    if (layout.source[blob] >= 0) layout.place[blob] = layout.place[layout.source[blob]];

  for (Buffer& buffer : layout.buffers) buffer.firstWrite = static_cast<int>(model.layers.size());
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    const Layer& layer = model.layers[index];
    if (infoOf(layer.kind).storage == Storage::input) continue;
    for (int output : layer.outputs) {
      Buffer& buffer = layout.buffers[layout.place[output].buffer];
      buffer.firstWrite = std::min(buffer.firstWrite, index);
    }
    for (int input : layer.inputs) {
      Buffer& buffer = layout.buffers[layout.place[input].buffer];
      buffer.lastRead = std::max(buffer.lastRead, index);
    }
  }
  layout.buffers[layout.place[model.output].buffer].lastRead =
      static_cast<int>(model.layers.size());
  // The input is there from the start, whether or not an input layer names it
  // (a part of a network made in memory may have none).
  layout.buffers[layout.place[model.input].buffer].firstWrite = 0;
  return layout;
}

// Buffers of floats that are handed out again once given back, so that a
// run does not ask the system for fresh memory layer after layer.
class Pool {
 public:
  float* take(std::size_t floats) {
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if ((*it)->size() == floats) {
        float* data = (*it)->data();
        used_.push_back(std::move(*it));
        free_.erase(it);
        return data;
      }
    }
    used_.push_back(std::make_unique<std::vector<float>>(floats));
    return used_.back()->data();
  }
  void giveBack(float* data) {
    for (auto it = used_.begin(); it != used_.end(); ++it) {
      if ((*it)->data() == data) {
        free_.push_back(std::move(*it));
        used_.erase(it);
        return;
      }
    }
  }
  // Gives the buffers that wait to be used again back to the system.
  void dropFree() { free_.clear(); }

 private:
  std::vector<std::unique_ptr<std::vector<float>>> used_;
  std::vector<std::unique_ptr<std::vector<float>>> free_;
};

// Where channel c of pixel (x, y) lies in a tensor.
std::size_t indexOf(const Tensor& t, int c, int x, int y) {
  return ((std::size_t(c / t.group) * t.height + y) * t.width + x) * t.group + c % t.group;
}
std::size_t floatsOf(const Tensor& t) {
  return std::size_t(t.channels) * t.width * t.height;
}

// Runs body(begin, end) over [0, count) in pieces large enough to be worth a thread.
template <class Body>
void inStretches(std::size_t count, Body body) {
  constexpr std::size_t stretch = 1 << 16;
  int pieces = static_cast<int>((count + stretch - 1) / stretch);
  inParallel(pieces, [&](int piece) {
    std::size_t begin = std::size_t(piece) * stretch;
    body(begin, std::min(count, begin + stretch));
  });
}

// `to` = `from`, the same channels and size, each in its own layout.
void copyTensor(const Tensor& from, const Tensor& to) {
  if (from.group == to.group) {
    inStretches(floatsOf(from), [&](std::size_t begin, std::size_t end) {
      std::memcpy(to.data + begin, from.data + begin, (end - begin) * sizeof(float));
    });
    return;
  }
  inParallel(from.channels, [&](int c) {
    for (int y = 0; y < from.height; ++y)
      for (int x = 0; x < from.width; ++x)
        to.data[indexOf(to, c, x, y)] = from.data[indexOf(from, c, x, y)];
  });
}

// `output` = Σ coefficient × input.
void weightedSum(const std::vector<Tensor>& inputs, const std::vector<float>& coefficients,
                 const Tensor& output) {
  bool sameLayout = std::all_of(inputs.begin(), inputs.end(),
                                [&](const Tensor& input) { return input.group == output.group; });
  if (sameLayout) {
    // Input after input over a stretch that stays in the cache: loops the compiler vectorises.
    inStretches(floatsOf(output), [&](std::size_t begin, std::size_t end) {
      float* to = output.data;
      const float* first = inputs[0].data;
      for (std::size_t i = begin; i < end; ++i) to[i] = coefficients[0] * first[i];
      for (std::size_t k = 1; k < inputs.size(); ++k) {
        const float* from = inputs[k].data;
        float coefficient = coefficients[k];
        for (std::size_t i = begin; i < end; ++i) to[i] += coefficient * from[i];
      }
    });
    return;
  }
  inParallel(output.channels, [&](int c) {
    for (int y = 0; y < output.height; ++y)
      for (int x = 0; x < output.width; ++x) {
        float sum = 0;
        for (std::size_t k = 0; k < inputs.size(); ++k)
          sum += coefficients[k] * inputs[k].data[indexOf(inputs[k], c, x, y)];
        output.data[indexOf(output, c, x, y)] = sum;
      }
  });
}

// Each pixel repeated factor × factor times, a run of `group` channels at a time.
void enlarge(const Tensor& from, const Tensor& to, int factor) {
  if (from.group != to.group) {  // into a slot of another layout: pixel by pixel
    inParallel(to.channels, [&](int c) {
      for (int y = 0; y < to.height; ++y)
        for (int x = 0; x < to.width; ++x)
          to.data[indexOf(to, c, x, y)] = from.data[indexOf(from, c, x / factor, y / factor)];
    });
    return;
  }
  int group = from.group, w = from.width, h = from.height;
  std::size_t rowFloats = std::size_t(w) * factor * group;
  inParallel(from.channels / group * h, [&](int piece) {
    int g = piece / h, y = piece % h;
    const float* in = from.data + (std::size_t(g) * h + y) * w * group;
    float* out = to.data + (std::size_t(g) * h * factor + std::size_t(y) * factor) * rowFloats;
    for (int x = 0; x < w; ++x)
      for (int f = 0; f < factor; ++f)
        std::memcpy(out + (std::size_t(x) * factor + f) * group, in + std::size_t(x) * group,
                    group * sizeof(float));
    for (int f = 1; f < factor; ++f)
      std::memcpy(out + f * rowFloats, out, rowFloats * sizeof(float));
  });
}

}  // namespace

struct Network::State {
  Model model;
  std::unique_ptr<Convolutions> convolutions;
  int group = 1;
  Layout layout;
  Pool pool;
  // Per layer: the share of a run's multiply-adds done once it is.
  std::vector<double> doneAfter;
  // Per layer: what a convolution's input extends (Tensor::extends).
  std::vector<int> extends;

  std::vector<float*> data;  // per buffer, during a run
  int width = 0, height = 0;

  std::size_t pixels(int scale) const { return std::size_t(width) * scale * height * scale; }
  // The blob's channels as a tensor of their own.
  Tensor tensor(int blob) const {
    const Place& place = layout.place[blob];
    const Buffer& buffer = layout.buffers[place.buffer];
    float* at = data[place.buffer] + std::size_t(place.offset) * pixels(buffer.scale);
    int layoutGroup = buffer.channels % group == 0 ? group : 1;
    return {at, model.blobChannels[blob], width * buffer.scale, height * buffer.scale, layoutGroup};
  }

  void concatenate(int index) {
    const Layer& layer = model.layers[index];
    auto copies = layout.copies.find(index);
    if (copies == layout.copies.end()) return;  // a view of its inputs
    Tensor whole = tensor(layer.outputs[0]);
    int offset = 0;
    for (std::size_t i = 0; i < layer.inputs.size(); ++i) {
      Tensor from = tensor(layer.inputs[i]);
      if (copies->second[i]) {
        // The slot: a window of the output's channels, in the output's layout.
        Tensor slot = whole;
        slot.channels = from.channels;
        if (offset % whole.group == 0) {
          slot.data = whole.data + std::size_t(offset) * whole.width * whole.height;
          copyTensor(from, slot);
        } else {
          inParallel(from.channels, [&](int c) {
            for (int y = 0; y < from.height; ++y)
              for (int x = 0; x < from.width; ++x)
                whole.data[indexOf(whole, offset + c, x, y)] = from.data[indexOf(from, c, x, y)];
          });
        }
      }
      offset += from.channels;
    }
  }

  Result<void> execute(int index) {
    const Layer& layer = model.layers[index];
    auto inputs = [&] {
      std::vector<Tensor> tensors;
      for (int input : layer.inputs) tensors.push_back(tensor(input));
      return tensors;
    };
    switch (layer.kind) {
      case LayerKind::input:
      case LayerKind::split:
        break;
      case LayerKind::convolution: {
        Tensor input = tensor(layer.inputs[0]);
        input.extends = extends[index];
        if (auto fused = layout.fused.find(index); fused != layout.fused.end()) {
          Addend addend{tensor(fused->second.addend), fused->second.convolutionScale,
                        fused->second.addendScale};
          return convolutions->convolveAndAdd(index, layer, input, tensor(layer.outputs[0]),
                                              addend);
        }
        return convolutions->convolve(index, layer, input, tensor(layer.outputs[0]));
      }
      case LayerKind::concat:
        concatenate(index);
        break;
      case LayerKind::weightedSum:
        if (!layout.leftOut[index])
          weightedSum(inputs(), layer.coefficients, tensor(layer.outputs[0]));
        break;
      case LayerKind::add:
        if (!layout.leftOut[index]) weightedSum(inputs(), {1.f, 1.f}, tensor(layer.outputs[0]));
        break;
      case LayerKind::nearest:
        enlarge(tensor(layer.inputs[0]), tensor(layer.outputs[0]), layer.factor);
        break;
    }
    return {};
  }
};

std::string nameOf(ConvolutionLibrary library) {
  switch (library) {
    case ConvolutionLibrary::onednn:
      return "oneDNN";
    case ConvolutionLibrary::onednnBf16:
      return "oneDNN in bf16";
    case ConvolutionLibrary::eigen:
      return "Eigen";
    case ConvolutionLibrary::eigenBaseline:
      return "Eigen without AVX2";
  }
  return "?";
}

Network::Network(std::unique_ptr<State> state) : state_(std::move(state)) {}
Network::Network(Network&&) noexcept = default;
Network& Network::operator=(Network&&) noexcept = default;
Network::~Network() = default;

int Network::scale() const {
  return state_->model.scale;
}

Network::Concatenations Network::concatenations() const {
  Concatenations counted;
  const Model& model = state_->model;
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    if (infoOf(model.layers[index].kind).storage != Storage::sideBySide) continue;
    ++counted.total;
    auto copies = state_->layout.copies.find(index);
    if (copies == state_->layout.copies.end()) {
      ++counted.views;
      continue;
    }
    for (bool copied : copies->second) counted.copiedInputs += copied;
  }
  return counted;
}

Result<Network> Network::create(Model model, ConvolutionLibrary library) {
  auto convolutions = makeConvolutions(library);
  if (!convolutions) return convolutions.failure();
  return create(std::move(model), std::move(*convolutions));
}

Result<Network> Network::create(Model model, std::unique_ptr<Convolutions> convolutions) {
  if (model.layers.empty() || model.input < 0 || model.output < 0)
    return Error{"network: the model has no layers, input or result"};
  auto state = std::make_unique<State>();
  state->model = std::move(model);
  state->convolutions = std::move(convolutions);
  state->group = state->convolutions->group();
  Convolutions& library = *state->convolutions;
  state->layout = plan(state->model, state->group,
                       [&](int index, const Layer& layer) { return library.adds(index, layer); });
  state->extends = extensions(state->model, state->layout);
  const Model& planned = state->model;
  double total = 0;
  for (const Layer& layer : planned.layers) {
    if (layer.kind == LayerKind::convolution) {
      double scale = planned.blobScale[layer.inputs[0]];
      total += double(layer.inChannels) * layer.outChannels * scale * scale;
    }
    state->doneAfter.push_back(total);
  }
  for (double& done : state->doneAfter) done = total > 0 ? done / total : 1;
  return Network(std::move(state));
}

Result<Planes> Network::run(const Planes& input, const std::function<void(double)>& progress) {
  State& s = *state_;
  const Model& model = s.model;
  int channels = model.blobChannels[model.input];
  if (input.channels != channels || input.width < 1 || input.height < 1)
    return Error{"network: the input must be a picture of " + std::to_string(channels) +
                 " channels"};
  // Buffers kept for the last size fit no other: a model without an
  // enlargement would otherwise keep one set for every size it has run.
  if (s.width != input.width || s.height != input.height) s.pool.dropFree();
  s.width = input.width;
  s.height = input.height;
  s.data.assign(s.layout.buffers.size(), nullptr);
  auto sizeOf = [&](const Buffer& buffer) {
    return std::size_t(buffer.channels) * s.pixels(buffer.scale);
  };
  // Whatever happens, every buffer goes back to the pool.
  struct GiveBack {
    State& s;
    ~GiveBack() {
      for (float*& data : s.data)
        if (data != nullptr) s.pool.giveBack(std::exchange(data, nullptr));
    }
  } giveBack{s};
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    // Past an enlargement no buffer of the smaller size is wanted again in this run.
    if (model.layers[index].kind == LayerKind::nearest) s.pool.dropFree();
    for (std::size_t b = 0; b < s.layout.buffers.size(); ++b)
      if (s.layout.buffers[b].firstWrite == index)
        s.data[b] = s.pool.take(sizeOf(s.layout.buffers[b]));
    if (index == 0)
      copyTensor({const_cast<float*>(input.values.data()), channels, s.width, s.height, 1},
                 s.tensor(model.input));
    if (auto done = s.execute(index); !done) return done.failure();
    if (progress && model.layers[index].kind == LayerKind::convolution)
      progress(s.doneAfter[index]);
    for (std::size_t b = 0; b < s.layout.buffers.size(); ++b) {
      if (s.layout.buffers[b].lastRead != index) continue;
      s.pool.giveBack(std::exchange(s.data[b], nullptr));
    }
    // Nor the enlargement's input, given back just now.
    if (model.layers[index].kind == LayerKind::nearest) s.pool.dropFree();
  }
  Tensor result = s.tensor(model.output);
  Planes output(result.channels, result.width, result.height);
  copyTensor(result, {output.values.data(), result.channels, result.width, result.height, 1});
  return output;
}
