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
// that buffer. Inputs that cannot be placed (one already placed elsewhere)
// are copied, and so are inputs read again well after the last reader of
// their concatenation (a residual's input, read by its sum three dense
// blocks later): placed, such a blob would keep the whole concatenation's
// buffer alive for its sake, for a copy of a few channels.
//
// Buffers are taken from a pool when their first blob is written and given
// back after their last blob is read; a sum's output takes over the memory
// of an input's buffer that dies at the sum (a dense block's sum written
// over the block's input). So a network of dense blocks holds one block's
// buffer at a time, with the few blobs that residuals keep.

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "cpu_engine/network/big_buffers.h"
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
  // The buffer whose memory it takes over at its first write, a sum written
  // over an input that dies there; -1: memory of its own.
  int takesOver = -1;
  bool passedOn = false;  // taken over so by another
};

// A blob copied into a concatenation's slot.
struct Copy {
  int blob = -1;
  Place to;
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
  // Per layer: the copies made when it runs, by the first concatenation
  // whose channels hold them.
  std::map<int, std::vector<Copy>> copies;
  // Per blob: a concatenation's output, whose channels are its inputs'.
  std::vector<bool> gathered;
  // Per source blob: the slots it is copied to.
  std::vector<std::vector<Place>> copiedTo;
  // Per convolution that writes a sum (by layer index), and the sums left out.
  std::map<int, Fused> fused;
  std::vector<bool> leftOut;  // per layer
};

// Whether channels [offset, offset + channels) of the buffer hold a blob or a copy.
bool overlaps(const Layout& layout, const Model& model, int buffer, int offset, int channels) {
  auto meets = [&](Place other, int otherChannels) {
    return other.buffer == buffer && offset < other.offset + otherChannels &&
           other.offset < offset + channels;
  };
  for (std::size_t blob = 0; blob < layout.place.size(); ++blob) {
    // A concatenation's output holds its inputs' channels, no channels of its own.
    if (layout.source[blob] != static_cast<int>(blob) || layout.gathered[blob]) continue;
    int blobChannels = model.blobChannels[blob];
    if (meets(layout.place[blob], blobChannels)) return true;
    for (Place copy : layout.copiedTo[blob])
      if (meets(copy, blobChannels)) return true;
  }
  return false;
}

int newBuffer(Layout& layout, int channels, int scale) {
  layout.buffers.push_back({channels, scale});
  return static_cast<int>(layout.buffers.size()) - 1;
}

bool at(Place a, Place b) {
  return a.buffer == b.buffer && a.offset == b.offset;
}

// Whether the blob lies at `place`, itself or a copy.
bool liesAt(const Layout& layout, int blob, Place place) {
  int source = layout.source[blob];
  if (at(layout.place[source], place)) return true;
  const std::vector<Place>& copies = layout.copiedTo[source];
  return std::any_of(copies.begin(), copies.end(), [&](Place copy) { return at(copy, place); });
}

// The concatenation's inputs, when they lie side by side in one buffer
// (copies included), as a place for its output.
std::optional<Place> sideBySide(const Layout& layout, const Model& model, const Layer& layer) {
  int source = layout.source[layer.inputs[0]];
  std::vector<Place> starts = layout.copiedTo[source];
  starts.insert(starts.begin(), layout.place[source]);
  for (Place first : starts) {
    if (first.buffer < 0) continue;
    int offset = first.offset;
    bool together = true;
    for (int input : layer.inputs) {
      together = together && liesAt(layout, input, {first.buffer, offset});
      offset += model.blobChannels[input];
    }
    if (together) return first;
  }
  return std::nullopt;
}

bool elementwise(LayerKind kind) {
  return kind == LayerKind::weightedSum || kind == LayerKind::add;
}

// Per source blob, the layers that read it, in order (a split hands it on
// unread); the result is read after the last layer.
std::vector<std::vector<int>> readers(const Model& model, const std::vector<int>& source) {
  std::vector<std::vector<int>> read(model.blobChannels.size());
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    const Layer& layer = model.layers[index];
    if (infoOf(layer.kind).storage == Storage::input) continue;
    for (int input : layer.inputs)
      if (read[source[input]].empty() || read[source[input]].back() != index)
        read[source[input]].push_back(index);
  }
  read[source[model.output]].push_back(static_cast<int>(model.layers.size()));
  return read;
}

// Whether a blob may be placed in a concatenation whose readers end at
// `chainLastRead`: when it is not read after them, or only by one sum of its
// own size, which can then write over it in place as the buffer dies.
bool placeable(const Model& model, const std::vector<int>& readBy, int chainLastRead, int blob) {
  auto after = std::upper_bound(readBy.begin(), readBy.end(), chainLastRead);
  if (after == readBy.end()) return true;
  if (after + 1 != readBy.end() || *after >= static_cast<int>(model.layers.size())) return false;
  const Layer& layer = model.layers[*after];
  return elementwise(layer.kind) &&
         model.blobChannels[layer.outputs[0]] == model.blobChannels[blob];
}

// A copy of the blob into `slot` made by a later concatenation is made by
// the one at `index` instead, which reads the slot before it.
void copyEarlier(Layout& layout, int blob, Place slot, int index) {
  int source = layout.source[blob];
  if (at(layout.place[source], slot)) return;
  for (auto& [when, copies] : layout.copies) {
    auto copy = std::find_if(copies.begin(), copies.end(), [&](const Copy& each) {
      return layout.source[each.blob] == source && at(each.to, slot);
    });
    if (copy == copies.end()) continue;
    if (when > index) {
      Copy moved = *copy;
      copies.erase(copy);
      layout.copies[index].push_back(moved);
    }
    return;
  }
}

// A convolution of the picture whose result is read again far later (a
// residual around the whole trunk) is made again from the picture right
// before that reader: the picture's few channels are then kept in place of
// the result's many, for one more convolution of the picture, a
// ten-thousandth of the trunk's work.
constexpr int farLater = 64;  // layers after the result's previous reader

void remakeFarReads(Model& model) {
  std::vector<int> source(model.blobChannels.size());
  for (std::size_t blob = 0; blob < source.size(); ++blob) source[blob] = static_cast<int>(blob);
  for (const Layer& layer : model.layers)
    if (infoOf(layer.kind).storage == Storage::input)
      for (int output : layer.outputs) source[output] = source[layer.inputs[0]];
  struct Remake {
    int made, reader, slot;  // the convolution's layer, the reader's, its input
  };
  std::vector<Remake> remakes;
  for (int made = 0; made < static_cast<int>(model.layers.size()); ++made) {
    const Layer& conv = model.layers[made];
    if (conv.kind != LayerKind::convolution || source[conv.inputs[0]] != source[model.input] ||
        conv.inChannels >= conv.outChannels)
      continue;
    int previous = made;
    for (int reader = made + 1; reader < static_cast<int>(model.layers.size()); ++reader) {
      const Layer& layer = model.layers[reader];
      if (infoOf(layer.kind).storage == Storage::input) continue;
      for (std::size_t slot = 0; slot < layer.inputs.size(); ++slot) {
        if (source[layer.inputs[slot]] != conv.outputs[0]) continue;
        if (reader - previous > farLater) remakes.push_back({made, reader, static_cast<int>(slot)});
        previous = reader;
      }
    }
  }
  // From the last, so that the layers' indexes before it stay as they are.
  std::sort(remakes.begin(), remakes.end(),
            [](const Remake& a, const Remake& b) { return a.reader > b.reader; });
  int lastReader = -1, madeBefore = 0;  // copies made before that reader so far
  for (const Remake& remake : remakes) {
    if (remake.reader != lastReader) lastReader = remake.reader, madeBefore = 0;
    Layer again = model.layers[remake.made];
    int original = again.outputs[0];
    int blob = static_cast<int>(model.blobChannels.size());
    model.blobChannels.push_back(model.blobChannels[original]);
    model.blobScale.push_back(model.blobScale[original]);
    model.blobNames.push_back(model.blobNames[original] + " again");
    again.name += " again";
    again.outputs = {blob};
    model.layers[remake.reader + madeBefore++].inputs[remake.slot] = blob;
    model.layers.insert(model.layers.begin() + remake.reader, std::move(again));
  }
}

// A sum reads each element of its inputs before it writes that element of
// its output, so its output's buffer may be the memory of an input's buffer
// that dies there, where that buffer's other blobs that it reads lie exactly
// where it writes or apart from it.
void takeOverInPlace(Layout& layout, const Model& model) {
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    const Layer& layer = model.layers[index];
    if (!elementwise(layer.kind) || layout.leftOut[index]) continue;
    Place written = layout.place[layer.outputs[0]];
    Buffer& target = layout.buffers[written.buffer];
    if (target.firstWrite != index || target.takesOver >= 0) continue;
    int channels = model.blobChannels[layer.outputs[0]];
    for (int input : layer.inputs) {
      int buffer = layout.place[input].buffer;
      const Buffer& dying = layout.buffers[buffer];
      if (buffer == written.buffer || dying.passedOn || dying.lastRead != index ||
          dying.channels != target.channels || dying.scale != target.scale)
        continue;
      bool apart = std::all_of(layer.inputs.begin(), layer.inputs.end(), [&](int other) {
        Place read = layout.place[other];
        if (read.buffer != buffer) return true;
        int readChannels = model.blobChannels[other];
        return (read.offset == written.offset && readChannels == channels) ||
               read.offset >= written.offset + channels ||
               written.offset >= read.offset + readChannels;
      });
      if (!apart) continue;
      target.takesOver = buffer;
      layout.buffers[buffer].passedOn = true;
      break;
    }
  }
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
        auto overwrites = [&](Place written, int writtenChannels) {
          return written.buffer == first.buffer && written.offset < first.offset + channels &&
                 first.offset < written.offset + writtenChannels;
        };
        if (auto copies = layout.copies.find(between); copies != layout.copies.end())
          for (const Copy& copy : copies->second)
            if (overwrites(copy.to, model.blobChannels[copy.blob])) follows = false;
        Storage storage = infoOf(other.kind).storage;
        if (storage == Storage::input || storage == Storage::sideBySide)
          continue;  // writes nothing but its copies
        for (int output : other.outputs)
          if (overwrites(layout.place[output], model.blobChannels[output])) follows = false;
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
// A sum whose output a concatenation takes is left as it is: the
// convolution would write into the next concatenation's buffer while it
// reads its own, two of them alive at once, where the sum runs in place
// (takeOverInPlace) over its input's as that dies.
void fuseSums(Layout& layout, const Model& model,
              const std::function<bool(int, const Layer&)>& adds) {
  std::size_t blobs = model.blobChannels.size();
  std::vector<std::vector<int>> readBy = readers(model, layout.source);
  std::vector<int> madeBy(blobs, -1);
  std::vector<bool> concatenated(blobs, false);
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    const Layer& layer = model.layers[index];
    for (int output : layer.outputs) madeBy[output] = index;
    if (infoOf(layer.kind).storage == Storage::sideBySide)
      for (int input : layer.inputs) concatenated[layout.source[input]] = true;
  }
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    const Layer& sum = model.layers[index];
    if (sum.kind != LayerKind::weightedSum && sum.kind != LayerKind::add) continue;
    if (sum.inputs.size() != 2 || concatenated[sum.outputs[0]]) continue;
    for (int k = 0; k < 2; ++k) {
      int result = sum.inputs[k], other = sum.inputs[1 - k];
      int convolution = madeBy[result];
      if (convolution < 0 || model.layers[convolution].kind != LayerKind::convolution) continue;
      int otherSource = layout.source[other];
      if (layout.source[result] != result || readBy[result].size() != 1 || result == model.output ||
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
  layout.copiedTo.resize(blobs);
  for (const Layer& layer : model.layers)
    if (infoOf(layer.kind).storage == Storage::input)
      for (int output : layer.outputs) layout.source[output] = layout.source[layer.inputs[0]];
  fuseSums(layout, model, adds);
  std::vector<std::vector<int>> readBy = readers(model, layout.source);
  auto lastRead = [&](int blob) { return readBy[blob].empty() ? -1 : readBy[blob].back(); };

  // The last concatenations first: the widest of a chain claims the buffer,
  // and is read last of the chain.
  std::map<int, int> chainRead;  // per buffer: the chain's last reader
  for (int index = static_cast<int>(model.layers.size()) - 1; index >= 0; --index) {
    const Layer& layer = model.layers[index];
    if (infoOf(layer.kind).storage != Storage::sideBySide) continue;
    int output = layer.outputs[0];
    if (layout.place[output].buffer < 0) {
      if (auto view = sideBySide(layout, model, layer)) {
        layout.place[output] = *view;
        layout.source[output] = -1;  // a view: it owns no channels of its own
        int offset = view->offset;
        for (int input : layer.inputs) {
          copyEarlier(layout, input, {view->buffer, offset}, index);
          offset += model.blobChannels[input];
        }
        continue;
      }
      layout.place[output] = {
          newBuffer(layout, model.blobChannels[output], model.blobScale[output]), 0};
      chainRead[layout.place[output].buffer] = lastRead(output);
    }
    Place base = layout.place[output];
    int chainLastRead = std::max(lastRead(output), chainRead[base.buffer]);
    chainRead[base.buffer] = chainLastRead;
    std::vector<Copy>& copies = layout.copies[index];
    int offset = base.offset;
    for (int input : layer.inputs) {
      int source = layout.source[input];
      int channels = model.blobChannels[input];
      Place want{base.buffer, offset};
      offset += channels;
      if (liesAt(layout, input, want)) {
        copyEarlier(layout, input, want, index);
        continue;
      }
      if (layout.place[source].buffer < 0 &&
          placeable(model, readBy[source], chainLastRead, source) && channels % group == 0 &&
          want.offset % group == 0 &&
          !overlaps(layout, model, want.buffer, want.offset, channels)) {
        layout.place[source] = want;
        continue;
      }
      copies.push_back({input, want});
      layout.copiedTo[source].push_back(want);
    }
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
  takeOverInPlace(layout, model);
  return layout;
}

// Buffers of floats that are handed out again once given back, so that a
// run does not ask the system for fresh memory layer after layer. A fresh
// buffer is not filled with zeros: every layer writes all of its output
// before anything reads it, and zeros would only touch its pages early.
class Pool {
 public:
  float* take(std::size_t floats) {
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->floats == floats) {
        float* data = it->data.get();
        used_.push_back(std::move(*it));
        free_.erase(it);
        return data;
      }
    }
    used_.push_back({bigBuffer(floats), floats});
    return used_.back().data.get();
  }
  void giveBack(float* data) {
    for (auto it = used_.begin(); it != used_.end(); ++it) {
      if (it->data.get() == data) {
        free_.push_back(std::move(*it));
        used_.erase(it);
        return;
      }
    }
  }
  // Gives the buffers that wait to be used again back to the system.
  void dropFree() { free_.clear(); }

 private:
  struct Floats {
    BigBuffer data;
    std::size_t floats = 0;
  };
  std::vector<Floats> used_;
  std::vector<Floats> free_;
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
  // Between layouts (a picture's planes and the library's groups): rows of
  // every channel at a time, so that a picture of three channels keeps every
  // worker busy, and no division per value. Channel by channel, the tail's
  // result (three channels, each piece) took a quarter of the tail's time.
  std::size_t rowFloats = std::max<std::size_t>(std::size_t(from.channels) * from.width, 1);
  int rowsPerPiece = static_cast<int>(std::max<std::size_t>(1, (std::size_t{1} << 16) / rowFloats));
  int pieces = (from.height + rowsPerPiece - 1) / rowsPerPiece;
  std::ptrdiff_t fromRow = std::ptrdiff_t(from.width) * from.group;
  std::ptrdiff_t toRow = std::ptrdiff_t(to.width) * to.group;
  inParallel(pieces, [&](int piece) {
    int top = piece * rowsPerPiece, bottom = std::min(from.height, top + rowsPerPiece);
    for (int c = 0; c < from.channels; ++c) {
      const float* source = from.data + indexOf(from, c, 0, top);
      float* target = to.data + indexOf(to, c, 0, top);
      for (int y = top; y < bottom; ++y, source += fromRow, target += toRow)
        for (int x = 0; x < from.width; ++x) target[x * to.group] = source[x * from.group];
    }
  });
}

// `output` = Σ coefficient × input.
void weightedSum(const std::vector<Tensor>& inputs, const std::vector<float>& coefficients,
                 const Tensor& output) {
  bool sameLayout = std::all_of(inputs.begin(), inputs.end(),
                                [&](const Tensor& input) { return input.group == output.group; });
  if (sameLayout) {
    // Input after input over a short run that stays in the registers and the
    // cache, summed apart and then written: loops the compiler vectorises,
    // and the output may be one of the inputs (the plan writes a sum over an
    // input that dies there).
    inStretches(floatsOf(output), [&](std::size_t begin, std::size_t end) {
      constexpr std::size_t run = 256;
      float sum[run];
      for (std::size_t at = begin; at < end; at += run) {
        std::size_t count = std::min(run, end - at);
        const float* first = inputs[0].data + at;
        for (std::size_t i = 0; i < count; ++i) sum[i] = coefficients[0] * first[i];
        for (std::size_t k = 1; k < inputs.size(); ++k) {
          const float* from = inputs[k].data + at;
          float coefficient = coefficients[k];
          for (std::size_t i = 0; i < count; ++i) sum[i] += coefficient * from[i];
        }
        std::copy_n(sum, count, output.data + at);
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
  bool keepsBuffers = true;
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

  // The buffer's channels as one tensor.
  Tensor whole(int buffer) const {
    const Buffer& b = layout.buffers[buffer];
    int layoutGroup = b.channels % group == 0 ? group : 1;
    return {data[buffer], b.channels, width * b.scale, height * b.scale, layoutGroup};
  }

  void concatenate(int index) {
    auto copies = layout.copies.find(index);
    if (copies == layout.copies.end()) return;
    for (const Copy& copy : copies->second) {
      Tensor from = tensor(copy.blob);
      Tensor to = whole(copy.to.buffer);
      int offset = copy.to.offset;
      if (offset % to.group == 0) {
        // The slot: a window of the buffer's channels, in the buffer's layout.
        Tensor slot = to;
        slot.channels = from.channels;
        slot.data = to.data + std::size_t(offset) * to.width * to.height;
        copyTensor(from, slot);
        continue;
      }
      inParallel(from.channels, [&](int c) {
        for (int y = 0; y < from.height; ++y)
          for (int x = 0; x < from.width; ++x)
            to.data[indexOf(to, offset + c, x, y)] = from.data[indexOf(from, c, x, y)];
      });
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
  const Layout& layout = state_->layout;
  for (const Layer& layer : model.layers) {
    if (infoOf(layer.kind).storage != Storage::sideBySide) continue;
    ++counted.total;
    counted.views += layout.source[layer.outputs[0]] < 0;
  }
  for (const auto& [index, copies] : layout.copies)
    counted.copiedInputs += static_cast<int>(copies.size());
  return counted;
}

void Network::keepBuffersBetweenRuns(bool keep) {
  state_->keepsBuffers = keep;
  if (!keep) state_->pool.dropFree();
}

void Network::giveBackBuffers() {
  state_->pool.dropFree();
}

double Network::peakFloatsPerPixel() const {
  const Layout& layout = state_->layout;
  double alive = 0, peak = 0;
  for (int index = 0; index < static_cast<int>(state_->model.layers.size()); ++index) {
    for (const Buffer& buffer : layout.buffers)
      if (buffer.firstWrite == index && buffer.takesOver < 0)
        alive += double(buffer.channels) * buffer.scale * buffer.scale;
    peak = std::max(peak, alive);
    for (const Buffer& buffer : layout.buffers)
      if (buffer.lastRead == index && !buffer.passedOn)
        alive -= double(buffer.channels) * buffer.scale * buffer.scale;
  }
  return peak;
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
  remakeFarReads(state->model);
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
  // Whatever happens, every buffer goes back to the pool, or to the system.
  struct GiveBack {
    State& s;
    ~GiveBack() {
      for (float*& data : s.data)
        if (data != nullptr) s.pool.giveBack(std::exchange(data, nullptr));
      if (!s.keepsBuffers) s.pool.dropFree();
    }
  } giveBack{s};
  for (int index = 0; index < static_cast<int>(model.layers.size()); ++index) {
    // Past an enlargement no buffer of the smaller size is wanted again in
    // this run; one that keeps its buffers wants them for the next run (the
    // tail's pieces: dropped, its buffers of 70 MB were mapped afresh for
    // every piece, and the system's time went from 3 s to 11 s in 13).
    bool dropsSmaller = !s.keepsBuffers && model.layers[index].kind == LayerKind::nearest;
    if (dropsSmaller) s.pool.dropFree();
    for (std::size_t b = 0; b < s.layout.buffers.size(); ++b) {
      const Buffer& buffer = s.layout.buffers[b];
      if (buffer.firstWrite != index) continue;
      s.data[b] = buffer.takesOver >= 0 ? s.data[buffer.takesOver] : s.pool.take(sizeOf(buffer));
    }
    if (index == 0)
      copyTensor({const_cast<float*>(input.values.data()), channels, s.width, s.height, 1},
                 s.tensor(model.input));
    if (auto done = s.execute(index); !done) return done.failure();
    if (progress && model.layers[index].kind == LayerKind::convolution)
      progress(s.doneAfter[index]);
    for (std::size_t b = 0; b < s.layout.buffers.size(); ++b) {
      if (s.layout.buffers[b].lastRead != index) continue;
      float* data = std::exchange(s.data[b], nullptr);
      if (!s.layout.buffers[b].passedOn) s.pool.giveBack(data);
    }
    // Nor the enlargement's input, given back just now.
    if (dropsSmaller) s.pool.dropFree();
  }
  // The others' memory free before the result is copied out.
  if (!s.keepsBuffers) s.pool.dropFree();
  Tensor result = s.tensor(model.output);
  Planes output(result.channels, result.width, result.height);
  copyTensor(result, {output.values.data(), result.channels, result.width, result.height, 1});
  return output;
}
