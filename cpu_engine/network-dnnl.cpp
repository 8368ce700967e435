// The network on oneDNN (its 2.x interface). Tensors whose channels come in
// eights are kept in oneDNN's blocked layout of 8 channels (nChw8c), which
// its AVX2 convolutions read and write fastest; the others (the picture and
// the result, 3 channels) plane after plane (nchw).
//
// In the blocked layout the channels from a multiple of 8 on are one
// contiguous stretch of memory, a tensor of its own. That makes concatenation
// free: before the run, each concatenation's inputs are placed in the
// channels of one shared buffer, where the layers that make them write
// directly, and a concatenation of inputs that lie side by side is a view of
// that buffer. Only inputs that cannot be placed (one already placed
// elsewhere) are copied. Buffers are taken from a pool when their first blob
// is written and given back after their last blob is read.

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "cpu_engine/network.h"

namespace {

using dnnl::memory;
using Tag = memory::format_tag;

constexpr int block = 8;

struct Place {
  int buffer = -1;
  int offset = 0;  // first channel in the buffer
};

struct Buffer {
  int channels = 0;
  int scale = 1;
  int firstWrite = 0;  // layer index
  int lastRead = -1;   // layer index; the result's buffer is never given back
  bool blocked() const { return channels % block == 0; }
};

// Where each blob lives: a blob handed on by a split lives where its source does.
struct Layout {
  std::vector<int> source;   // per blob
  std::vector<Place> place;  // per blob, by source
  std::vector<Buffer> buffers;
  // Per concatenation, per input: whether it must be copied to its slot.
  std::map<int, std::vector<bool>> copies;
};

bool overlaps(const Layout& layout, const Model& model, int buffer, int offset, int channels) {
  for (std::size_t blob = 0; blob < layout.place.size(); ++blob) {
    const Place& other = layout.place[blob];
    if (other.buffer != buffer || layout.source[blob] != static_cast<int>(blob)) continue;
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

Layout plan(const Model& model) {
  Layout layout;
  std::size_t blobs = model.blobChannels.size();
  layout.source.resize(blobs);
  layout.place.assign(blobs, {});
  for (std::size_t blob = 0; blob < blobs; ++blob) layout.source[blob] = static_cast<int>(blob);
  for (const Layer& layer : model.layers)
    if (layer.kind == LayerKind::split)
      for (int output : layer.outputs) layout.source[output] = layout.source[layer.inputs[0]];

  // The last concatenations first: the widest of a chain claims the buffer.
  for (int index = static_cast<int>(model.layers.size()) - 1; index >= 0; --index) {
    const Layer& layer = model.layers[index];
    if (layer.kind != LayerKind::concat) continue;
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
      if (!placed && layout.place[source].buffer < 0 && source != model.input &&
          channels % block == 0 && offset % block == 0 &&
          !overlaps(layout, model, want.buffer, want.offset, channels)) {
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
    if (layer.kind == LayerKind::split) continue;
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

}  // namespace

struct Network::State {
  Model model;
  Layout layout;
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  Pool pool;

  // The convolutions for the last tile size, and each one's weights in the
  // layout its primitive asked for.
  int builtWidth = 0, builtHeight = 0;
  std::map<int, dnnl::convolution_forward> convolutions;
  std::map<int, memory> weights;
  std::map<int, memory> biases;
  // Where a convolution writes a tensor kept plane after plane: its own
  // layout first (oneDNN's fast kernels write only blocked ones), reordered after.
  std::map<int, memory> staging;

  // Per layer: the share of a run's multiply-adds done once it is.
  std::vector<double> doneAfter;

  std::vector<float*> data;  // per buffer, during a run
  int width = 0, height = 0;

  memory::desc descOf(int channels, int scale, bool blocked) const {
    return memory::desc({1, channels, height * scale, width * scale}, memory::data_type::f32,
                        blocked ? Tag::nChw8c : Tag::nchw);
  }
  std::size_t pixels(int scale) const { return std::size_t(width) * scale * height * scale; }
  // The blob's channels as a tensor of their own.
  memory tensor(int blob) {
    const Place& place = layout.place[blob];
    const Buffer& buffer = layout.buffers[place.buffer];
    float* at = data[place.buffer] + std::size_t(place.offset) * pixels(buffer.scale);
    return memory(descOf(model.blobChannels[blob], buffer.scale, buffer.blocked()), engine, at);
  }

  void buildConvolutions() {
    stream.wait();
    convolutions.clear();
    staging.clear();
    for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
      const Layer& layer = model.layers[index];
      if (layer.kind != LayerKind::convolution) continue;
      int input = layer.inputs[0], output = layer.outputs[0];
      int scale = model.blobScale[input];
      auto src =
          descOf(layer.inChannels, scale, layout.buffers[layout.place[input].buffer].blocked());
      bool blockedOutput = layout.buffers[layout.place[output].buffer].blocked();
      auto dst = blockedOutput ? descOf(layer.outChannels, scale, true)
                               : memory::desc({1, layer.outChannels, height * scale, width * scale},
                                              memory::data_type::f32, Tag::any);
      memory::desc weightsAny({layer.outChannels, layer.inChannels, 3, 3}, memory::data_type::f32,
                              Tag::any);
      memory::desc biasDesc({layer.outChannels}, memory::data_type::f32, Tag::x);
      dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                           dnnl::algorithm::convolution_direct, src, weightsAny,
                                           biasDesc, dst, {1, 1}, {1, 1}, {1, 1});
      dnnl::primitive_attr attributes;
      if (layer.leaky) {
        dnnl::post_ops post;
        post.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, layer.slope, 0.f);
        attributes.set_post_ops(post);
      }
      dnnl::convolution_forward::primitive_desc primitive(desc, attributes, engine);
      auto found = weights.find(index);
      if (found == weights.end() || found->second.get_desc() != primitive.weights_desc()) {
        memory plain(
            {{layer.outChannels, layer.inChannels, 3, 3}, memory::data_type::f32, Tag::oihw},
            engine, const_cast<float*>(layer.weights.data()));
        memory reordered(primitive.weights_desc(), engine);
        dnnl::reorder(plain, reordered).execute(stream, plain, reordered);
        weights[index] = reordered;
        biases[index] = memory(biasDesc, engine, const_cast<float*>(layer.bias.data()));
      }
      if (!blockedOutput && primitive.dst_desc() != descOf(layer.outChannels, scale, false))
        staging[index] = memory(primitive.dst_desc(), engine);
      convolutions.emplace(index, dnnl::convolution_forward(primitive));
    }
    stream.wait();
    builtWidth = width;
    builtHeight = height;
  }

  void convolve(int index) {
    const Layer& layer = model.layers[index];
    memory output = tensor(layer.outputs[0]);
    auto staged = staging.find(index);
    convolutions.at(index).execute(
        stream, {{DNNL_ARG_SRC, tensor(layer.inputs[0])},
                 {DNNL_ARG_WEIGHTS, weights.at(index)},
                 {DNNL_ARG_BIAS, biases.at(index)},
                 {DNNL_ARG_DST, staged == staging.end() ? output : staged->second}});
    if (staged != staging.end())
      dnnl::reorder(staged->second, output).execute(stream, staged->second, output);
  }

  void sum(const Layer& layer, const std::vector<float>& coefficients) {
    std::vector<memory::desc> descs;
    std::unordered_map<int, memory> arguments;
    for (std::size_t i = 0; i < layer.inputs.size(); ++i) {
      memory input = tensor(layer.inputs[i]);
      descs.push_back(input.get_desc());
      arguments.insert({DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i), input});
    }
    memory output = tensor(layer.outputs[0]);
    arguments.insert({DNNL_ARG_DST, output});
    dnnl::sum::primitive_desc primitive(output.get_desc(), coefficients, descs, engine);
    dnnl::sum(primitive).execute(stream, arguments);
  }

  void concatenate(int index) {
    const Layer& layer = model.layers[index];
    auto copies = layout.copies.find(index);
    if (copies == layout.copies.end()) return;  // a view of its inputs
    const Place& base = layout.place[layer.outputs[0]];
    const Buffer& buffer = layout.buffers[base.buffer];
    int offset = base.offset;
    for (std::size_t i = 0; i < layer.inputs.size(); ++i) {
      int input = layer.inputs[i];
      int channels = model.blobChannels[input];
      if (copies->second[i]) {
        memory from = tensor(input);
        // The slot: a window of the output's channels.
        memory::desc whole = descOf(buffer.channels, buffer.scale, buffer.blocked());
        memory::desc slot = whole.submemory_desc(
            {1, channels, height * buffer.scale, width * buffer.scale}, {0, offset, 0, 0});
        memory to(slot, engine, data[base.buffer]);
        dnnl::reorder(from, to).execute(stream, from, to);
      }
      offset += channels;
    }
  }

  // Each pixel repeated factor × factor times, a run of `group` channels at a time.
  void enlarge(const Layer& layer) {
    stream.wait();
    memory from = tensor(layer.inputs[0]);
    memory to = tensor(layer.outputs[0]);
    int channels = model.blobChannels[layer.inputs[0]];
    int group = layout.buffers[layout.place[layer.inputs[0]].buffer].blocked() ? block : 1;
    int factor = layer.factor;
    int scale = model.blobScale[layer.inputs[0]];
    int w = width * scale, h = height * scale;
    const float* source = static_cast<const float*>(from.get_data_handle());
    float* target = static_cast<float*>(to.get_data_handle());
    std::size_t rowFloats = std::size_t(w) * factor * group;
    for (int g = 0; g < channels / group; ++g) {
      for (int y = 0; y < h; ++y) {
        const float* in = source + (std::size_t(g) * h + y) * w * group;
        float* out = target + (std::size_t(g) * h * factor + std::size_t(y) * factor) * rowFloats;
        for (int x = 0; x < w; ++x)
          for (int f = 0; f < factor; ++f)
            std::memcpy(out + (std::size_t(x) * factor + f) * group, in + std::size_t(x) * group,
                        group * sizeof(float));
        for (int f = 1; f < factor; ++f)
          std::memcpy(out + f * rowFloats, out, rowFloats * sizeof(float));
      }
    }
  }

  void execute(int index) {
    const Layer& layer = model.layers[index];
    switch (layer.kind) {
      case LayerKind::input:
      case LayerKind::split:
        break;
      case LayerKind::convolution:
        convolve(index);
        break;
      case LayerKind::concat:
        concatenate(index);
        break;
      case LayerKind::weightedSum:
        sum(layer, layer.coefficients);
        break;
      case LayerKind::add:
        sum(layer, {1.f, 1.f});
        break;
      case LayerKind::nearest:
        enlarge(layer);
        break;
    }
  }
};

Network::Network(std::unique_ptr<State> state) : state_(std::move(state)) {}
Network::Network(Network&&) noexcept = default;
Network& Network::operator=(Network&&) noexcept = default;
Network::~Network() = default;

int Network::scale() const {
  return state_->model.scale;
}

Result<Network> Network::create(Model model) {
  try {
    auto state = std::make_unique<State>();
    state->model = std::move(model);
    state->layout = plan(state->model);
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
  } catch (const dnnl::error& error) {
    return Error{std::string("oneDNN: ") + error.what()};
  }
}

Result<Planes> Network::run(const Planes& input, const std::function<void(double)>& progress) {
  State& s = *state_;
  const Model& model = s.model;
  int inputChannels = model.blobChannels[model.input];
  if (input.channels != inputChannels || input.width < 1 || input.height < 1)
    return Error{"network: the input must be a picture of " + std::to_string(inputChannels) +
                 " channels"};
  try {
    s.width = input.width;
    s.height = input.height;
    if (s.builtWidth != s.width || s.builtHeight != s.height) {
      // Buffers kept for the last size fit no other: a model without an
      // enlargement would otherwise keep one set for every size it has run.
      s.pool.dropFree();
      s.buildConvolutions();
    }
    s.data.assign(s.layout.buffers.size(), nullptr);
    auto sizeOf = [&](const Buffer& buffer) {
      return std::size_t(buffer.channels) * s.pixels(buffer.scale);
    };
    for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
      // Past an enlargement no buffer of the smaller size is wanted again in this run.
      if (model.layers[index].kind == LayerKind::nearest) s.pool.dropFree();
      for (std::size_t b = 0; b < s.layout.buffers.size(); ++b)
        if (s.layout.buffers[b].firstWrite == index)
          s.data[b] = s.pool.take(sizeOf(s.layout.buffers[b]));
      if (model.layers[index].kind == LayerKind::input) {
        memory picture = s.tensor(model.input);
        memory plain(s.descOf(inputChannels, 1, false), s.engine,
                     const_cast<float*>(input.values.data()));
        dnnl::reorder(plain, picture).execute(s.stream, plain, picture);
      }
      s.execute(index);
      if (progress && model.layers[index].kind == LayerKind::convolution)
        progress(s.doneAfter[index]);
      for (std::size_t b = 0; b < s.layout.buffers.size(); ++b) {
        if (s.layout.buffers[b].lastRead != index) continue;
        s.stream.wait();
        s.pool.giveBack(s.data[b]);
      }
    }
    s.stream.wait();
    int outputChannels = model.blobChannels[model.output];
    Planes output(outputChannels, s.width * model.scale, s.height * model.scale);
    memory result = s.tensor(model.output);
    memory plain(s.descOf(outputChannels, model.scale, false), s.engine, output.values.data());
    dnnl::reorder(result, plain).execute(s.stream, result, plain);
    s.stream.wait();
    s.pool.giveBack(s.data[s.layout.place[model.output].buffer]);
    return output;
  } catch (const dnnl::error& error) {
    return Error{std::string("oneDNN: ") + error.what()};
  }
}
