// The engine's model in the ONNX format, for ONNX Runtime beside our engine
// in bench/peers.sh: read by our own model reader, written as the protocol
// buffers of ONNX's schema (onnx.proto, opset 13) by hand, since this
// program needs only a few of its messages. The picture's height and width
// are left free, as the tiles need.
//
// Usage: onnx-export MODELS_FOLDER OUT.onnx [NAME]   (NAME: the tool's model)

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cpu_engine/model/model.h"
#include "engine_contract/engine_request.h"

namespace {

// --- Protocol buffers: fields of a message appended to a string ----------

void varint(std::string& out, std::uint64_t value) {
  // Seven bits go into each byte, lowest first, with the high bit set while more follow: 300
  // becomes 0xAC 0x02. The test stands at the end so that zero still gets its one byte.
  do {
    unsigned char byte = value & 0x7f;
    value >>= 7;
    out.push_back(static_cast<char>(value ? byte | 0x80 : byte));
  } while (value);
}
// Writes the key with wire type 0, then the value. A negative value becomes a large unsigned one
// and takes ten bytes, as int64 fields expect.
void number(std::string& out, int field, std::int64_t value) {
  varint(out, std::uint64_t(field) << 3);
  varint(out, static_cast<std::uint64_t>(value));
}
// Wire type 2 serves text, raw data and nested messages alike. The length comes before the
// content, so a nested message must be complete before it is passed here.
void bytes(std::string& out, int field, const std::string& value) {
  varint(out, std::uint64_t(field) << 3 | 2);
  varint(out, value.size());
  out += value;
}
// Wire type 5 is four bytes, little-endian in the format. They are copied in the machine's own
// order, so this needs a little-endian host.
void real(std::string& out, int field, float value) {
  varint(out, std::uint64_t(field) << 3 | 5);
  char raw[4];
  std::memcpy(raw, &value, 4);
  out.append(raw, 4);
}

// --- ONNX's messages ------------------------------------------------------

constexpr int floatType = 1;  // TensorProto.DataType FLOAT

// The values go out as raw bytes, again in the host's order. Their number must equal the product
// of the dims, which isn't checked here; empty dims make a scalar with one value.
std::string tensor(const std::string& name, const std::vector<std::int64_t>& dims,
                   const std::vector<float>& values) {
  std::string t;
  for (std::int64_t dim : dims) number(t, 1, dim);
  number(t, 2, floatType);
  bytes(t, 8, name);
  bytes(t, 9, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
  return t;
}

// A repeated field is written as one key and value per element, so the order of the values is
// kept.
std::string intsAttribute(const std::string& name, const std::vector<std::int64_t>& values) {
  std::string a;
  bytes(a, 1, name);
  for (std::int64_t value : values) number(a, 8, value);
  number(a, 20, 7);  // INTS
  return a;
}
std::string intAttribute(const std::string& name, std::int64_t value) {
  std::string a;
  bytes(a, 1, name);
  number(a, 3, value);
  number(a, 20, 2);  // INT
  return a;
}
std::string floatAttribute(const std::string& name, float value) {
  std::string a;
  bytes(a, 1, name);
  real(a, 2, value);
  number(a, 20, 1);  // FLOAT
  return a;
}
std::string textAttribute(const std::string& name, const std::string& value) {
  std::string a;
  bytes(a, 1, name);
  bytes(a, 4, value);
  number(a, 20, 3);  // STRING
  return a;
}

// Inputs and outputs are told apart by position, so they must be given in the order the operator
// defines. The attributes are already encoded messages.
std::string node(const std::string& op, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs,
                 const std::vector<std::string>& attributes = {}) {
  std::string n;
  for (const std::string& input : inputs) bytes(n, 1, input);
  for (const std::string& output : outputs) bytes(n, 2, output);
  bytes(n, 4, op);
  for (const std::string& attribute : attributes) bytes(n, 5, attribute);
  return n;
}

// A float tensor of shape [1, channels, height, width], the last two free.
std::string picture(const std::string& name, int channels) {
  std::string shape;
  for (std::string dim :
       {std::string(), std::string(), std::string("height"), std::string("width")}) {
    std::string d;
    // An empty entry marks a fixed size. The first finds the shape still empty and becomes 1, the
    // second finds one dimension there and becomes the channel count.
    if (dim.empty())
      number(d, 1, shape.empty() ? 1 : channels);
    else
      bytes(d, 2, dim);
    bytes(shape, 1, d);
  }
  std::string tensorType;
  number(tensorType, 1, floatType);
  bytes(tensorType, 2, shape);
  std::string type;
  bytes(type, 1, tensorType);
  std::string info;
  bytes(info, 1, name);
  bytes(info, 2, type);
  return info;
}

// Walks the layers in their order and writes a node or more for those that compute something. A
// value must be produced before a node uses it, so the layers must already be sorted that way.
std::string exported(const Model& model) {
  std::vector<std::string> blob(model.blobChannels.size());
  for (std::size_t b = 0; b < blob.size(); ++b) blob[b] = "blob" + std::to_string(b);
  // These names must match those given to picture() below, and must be set before the loop, where
  // nodes copy them from the table.
  blob[model.input] = "input";
  blob[model.output] = "output";
  std::string graph;
  std::string initializers;
  int constants = 0;
  // Stores a tensor under a fresh name and returns the name for a node's inputs. The counter runs
  // over the whole graph, so no two constants share a name.
  auto constant = [&](const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
    std::string name = "constant" + std::to_string(constants++);
    bytes(initializers, 5, tensor(name, dims, values));
    return name;
  };
  for (std::size_t index = 0; index < model.layers.size(); ++index) {
    const Layer& layer = model.layers[index];
    std::vector<std::string> inputs;
    for (int input : layer.inputs) inputs.push_back(blob[input]);
    std::string out = layer.outputs.empty() ? std::string() : blob[layer.outputs[0]];
    switch (layer.kind) {
      case LayerKind::input:
        break;
      case LayerKind::split:  // the same tensor under each name: ONNX reads a value many times
        // No node is written: the outputs take over the input's name in the table, and later
        // layers that look them up read the original tensor.
        for (int output : layer.outputs) blob[output] = inputs[0];
        break;
      case LayerKind::convolution: {
        // The weights are passed on unchanged, so they must lie as [out][in][row][column].
        std::string weights = constant({layer.outChannels, layer.inChannels, 3, 3}, layer.weights);
        std::string bias = constant({layer.outChannels}, layer.bias);
        // With an activation, the convolution writes an intermediate value and LeakyRelu produces
        // the layer's output; without one, the convolution writes the output itself. Padding of 1
        // on each side keeps height and width.
        std::string convolved = layer.leaky ? out + "_linear" : out;
        bytes(graph, 1,
              node("Conv", {inputs[0], weights, bias}, {convolved},
                   {intsAttribute("kernel_shape", {3, 3}), intsAttribute("pads", {1, 1, 1, 1})}));
        if (layer.leaky)
          bytes(graph, 1,
                node("LeakyRelu", {convolved}, {out}, {floatAttribute("alpha", layer.slope)}));
        break;
      }
      case LayerKind::concat:
        // Axis 1 is the channels, after the batch.
        bytes(graph, 1, node("Concat", inputs, {out}, {intAttribute("axis", 1)}));
        break;
      case LayerKind::add:
        bytes(graph, 1, node("Add", inputs, {out}));
        break;
      case LayerKind::weightedSum: {
        std::string sum;
        // Adds the terms from left to right. For output blob7 with coefficients 1 and 0.2, input 0
        // is used as it is, blob7_term1 is 0.2 times input 1, and one Add writes blob7.
        for (std::size_t k = 0; k < inputs.size(); ++k) {
          std::string term = inputs[k];
          if (layer.coefficients[k] != 1.f) {
            term = out + "_term" + std::to_string(k);
            // The coefficient is a scalar, which Mul broadcasts over the whole tensor.
            bytes(graph, 1,
                  node("Mul", {inputs[k], constant({}, {layer.coefficients[k]})}, {term}));
          }
          if (k == 0) {
            sum = term;
            continue;
          }
          // Only the last Add may write the layer's output name, since a value is produced once.
          // With three inputs the first Add writes blob7_sum1 and the second blob7.
          std::string next = k + 1 == inputs.size() ? out : out + "_sum" + std::to_string(k);
          bytes(graph, 1, node("Add", {sum, term}, {next}));
          sum = next;
        }
        break;
      }
      case LayerKind::nearest: {
        float f = static_cast<float>(layer.factor);
        // Batch and channels keep their size. With factor 2, asymmetric coordinates and floor make
        // output columns 0 and 1 read input column 0, and columns 2 and 3 read column 1.
        std::string scales = constant({4}, {1, 1, f, f});
        bytes(graph, 1,
              node("Resize", {inputs[0], "", scales}, {out},
                   {textAttribute("mode", "nearest"),
                    textAttribute("coordinate_transformation_mode", "asymmetric"),
                    textAttribute("nearest_mode", "floor")}));
        break;
      }
    }
  }
  bytes(graph, 2, "network");
  // The entries already carry their field keys, so they can be appended as they are.
  graph += initializers;
  bytes(graph, 11, picture("input", model.blobChannels[model.input]));
  bytes(graph, 12, picture("output", model.blobChannels[model.output]));
  std::string opset;
  bytes(opset, 1, "");
  number(opset, 2, 13);
  std::string file;
  number(file, 1, 8);  // IR version 8
  bytes(file, 2, "nalumir onnx-export");
  bytes(file, 7, graph);
  bytes(file, 8, opset);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: onnx-export MODELS_FOLDER OUT.onnx [NAME]\n");
    return 2;
  }
  // Without a third argument the model named by x4plus is loaded. A failed load ends with status
  // 1, wrong usage with 2.
  auto model = loadModel(argv[1], argc == 4 ? std::string_view(argv[3]) : x4plus.name);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  // Binary mode keeps Windows from turning each 0x0A byte into two.
  std::ofstream(argv[2], std::ios::binary) << exported(*model);
  return 0;
}
