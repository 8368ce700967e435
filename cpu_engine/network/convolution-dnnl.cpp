// The convolutions on oneDNN (its 2.x interface). Tensors whose channels come
// in eights are kept in its blocked layout of 8 channels (nChw8c), which its
// AVX2 convolutions read and write fastest; the others (the picture and the
// result, 3 channels) plane after plane (nchw). Each convolution's primitive
// is made for the size it last ran at, its weights reordered once into the
// layout the primitive asks for.

#include <oneapi/dnnl/dnnl.hpp>

#include <map>
#include <optional>

#include "cpu_engine/network/convolution.h"

namespace {

using dnnl::memory;
using Tag = memory::format_tag;

constexpr int block = 8;

memory::desc descOf(const Tensor& tensor) {
  return memory::desc({1, tensor.channels, tensor.height, tensor.width}, memory::data_type::f32,
                      tensor.group == block ? Tag::nChw8c : Tag::nchw);
}

class OnednnConvolutions final : public Convolutions {
 public:
  int group() const override { return block; }

  Result<void> convolve(int index, const Layer& layer, const Tensor& input,
                        const Tensor& output) override {
    try {
      Prepared& prepared = prepare(index, layer, input, output);
      memory source(descOf(input), engine_, input.data);
      memory target(descOf(output), engine_, output.data);
      prepared.primitive.execute(stream_,
                                 {{DNNL_ARG_SRC, source},
                                  {DNNL_ARG_WEIGHTS, prepared.weights},
                                  {DNNL_ARG_BIAS, prepared.bias},
                                  {DNNL_ARG_DST, prepared.staging ? *prepared.staging : target}});
      if (prepared.staging)
        dnnl::reorder(*prepared.staging, target).execute(stream_, *prepared.staging, target);
      stream_.wait();
      return {};
    } catch (const dnnl::error& error) {
      return Error{std::string("oneDNN: ") + error.what()};
    }
  }

 private:
  struct Prepared {
    int width = 0, height = 0, inGroup = 0, outGroup = 0;
    dnnl::convolution_forward primitive;
    memory weights, bias;
    // Where a convolution writes a tensor kept plane after plane: its own
    // layout first (oneDNN's fast kernels write only blocked ones), reordered after.
    std::optional<memory> staging;
  };

  Prepared& prepare(int index, const Layer& layer, const Tensor& input, const Tensor& output) {
    Prepared& prepared = prepared_[index];
    if (prepared.width == input.width && prepared.height == input.height &&
        prepared.inGroup == input.group && prepared.outGroup == output.group)
      return prepared;
    bool blockedOutput = output.group == block;
    auto dst = blockedOutput ? descOf(output)
                             : memory::desc({1, output.channels, output.height, output.width},
                                            memory::data_type::f32, Tag::any);
    memory::desc weightsAny({layer.outChannels, layer.inChannels, 3, 3}, memory::data_type::f32,
                            Tag::any);
    memory::desc biasDesc({layer.outChannels}, memory::data_type::f32, Tag::x);
    dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                         dnnl::algorithm::convolution_direct, descOf(input),
                                         weightsAny, biasDesc, dst, {1, 1}, {1, 1}, {1, 1});
    dnnl::primitive_attr attributes;
    if (layer.leaky) {
      dnnl::post_ops post;
      post.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, layer.slope, 0.f);
      attributes.set_post_ops(post);
    }
    dnnl::convolution_forward::primitive_desc primitive(desc, attributes, engine_);
    if (!prepared.weights || prepared.weights.get_desc() != primitive.weights_desc()) {
      memory plain({{layer.outChannels, layer.inChannels, 3, 3}, memory::data_type::f32, Tag::oihw},
                   engine_, const_cast<float*>(layer.weights.data()));
      memory reordered(primitive.weights_desc(), engine_);
      dnnl::reorder(plain, reordered).execute(stream_, plain, reordered);
      stream_.wait();
      prepared.weights = reordered;
      prepared.bias = memory(biasDesc, engine_, const_cast<float*>(layer.bias.data()));
    }
    prepared.staging.reset();
    if (!blockedOutput && primitive.dst_desc() != descOf(output))
      prepared.staging = memory(primitive.dst_desc(), engine_);
    prepared.primitive = dnnl::convolution_forward(primitive);
    prepared.width = input.width;
    prepared.height = input.height;
    prepared.inGroup = input.group;
    prepared.outGroup = output.group;
    return prepared;
  }

  dnnl::engine engine_{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream_{engine_};
  std::map<int, Prepared> prepared_;
};

}  // namespace

std::unique_ptr<Convolutions> makeOnednnConvolutions() {
  return std::make_unique<OnednnConvolutions>();
}
