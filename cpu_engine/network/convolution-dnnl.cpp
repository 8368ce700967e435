// The convolutions on oneDNN. Tensors whose channels come in blocks are kept
// in its blocked layout of the block its fastest kernels for this CPU read
// and write: 16 channels (nChw16c) where it has AVX-512, 8 (nChw8c) on AVX2.
// Left to choose (format_tag::any), oneDNN takes channels last for both,
// which would make each concatenation a copy, for some 4 % (bench/cpu-engine.sh);
// the weights' layout is left to it. The others (the picture and the result,
// 3 channels) are kept plane after plane (nchw). Each convolution's
// primitive is made for the size it last ran at, its weights reordered once
// into the layout the primitive asks for.
//
// In bf16 (CPUs with its dot products, AVX512_BF16 or AMX), a blocked input
// is rounded to bf16 into a scratch tensor before each convolution, which
// sums in fp32 and writes fp32: the tensors between the layers, the sums and
// the residual stream stay fp32 (rounded, they put too many pixels off).
// Where the input extends the last convolution's (a dense block's), only the
// channels that convolution added are rounded, the rest being in the scratch
// already: rounding each input whole took a third of the trunk's time.

#include <map>
#include <optional>
#include <system_error>

#include "cpu_engine/network/convolution.h"
#include "cpu_engine/network/onednn_version.h"

namespace {

using dnnl::memory;
using Tag = memory::format_tag;
using Type = memory::data_type;

bool cpuHas(dnnl::cpu_isa wanted) {
  auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  return (isa & static_cast<unsigned>(wanted)) == static_cast<unsigned>(wanted);
}

int blockForThisCpu() {
  return cpuHas(dnnl::cpu_isa::avx512_core) ? 16 : 8;
}

class OnednnConvolutions final : public Convolutions {
 public:
  explicit OnednnConvolutions(bool bf16) : bf16_(bf16) {}

  int group() const override { return block_; }

  Result<void> convolve(int index, const Layer& layer, const Tensor& input,
                        const Tensor& output) override {
    try {
      Prepared& prepared = prepare(index, layer, input, output);
      memory source(descOf(input, Type::f32), engine_, input.data);
      memory target(descOf(output, Type::f32), engine_, output.data);
      if (prepared.rounded) source = rounded(index, input);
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
      // Out of memory is told apart: a smaller tile may fit.
      std::error_code code;
      if (error.status == dnnl_out_of_memory)
        code = std::make_error_code(std::errc::not_enough_memory);
      return Error{std::string("oneDNN: ") + error.what(), code};
    }
  }

 private:
  struct Prepared {
    int width = 0, height = 0, inGroup = 0, outGroup = 0;
    bool rounded = false;  // the input rounded to bf16 first
    dnnl::convolution_forward primitive;
    memory weights, bias;
    // Where a convolution writes a tensor kept plane after plane: its own
    // layout first (oneDNN's fast kernels write only blocked ones), reordered after.
    std::optional<memory> staging;
  };

  memory::desc descOf(const Tensor& tensor, Type type) const {
    return memory::desc(
        {1, tensor.channels, tensor.height, tensor.width}, type,
        tensor.group == block_ ? (block_ == 16 ? Tag::nChw16c : Tag::nChw8c) : Tag::nchw);
  }

  // The input in bf16, in the scratch tensor shared by every convolution
  // (resized, it keeps what it holds).
  memory rounded(int index, const Tensor& input) {
    std::size_t plane = std::size_t(input.width) * input.height;
    int from = 0;
    if (input.extends >= 0 && input.extends == lastRounded_.index &&
        input.data == lastRounded_.data && input.width == lastRounded_.width &&
        input.height == lastRounded_.height && lastRounded_.channels % block_ == 0)
      from = lastRounded_.channels;
    lastRounded_ = {};  // until the scratch holds this input
    if (scratch_.size() < input.channels * plane) scratch_.resize(input.channels * plane);
    Tensor added = input;
    added.data += from * plane;
    added.channels -= from;
    memory source(descOf(added, Type::f32), engine_, added.data);
    memory target(descOf(added, Type::bf16), engine_, scratch_.data() + from * plane);
    dnnl::reorder(source, target).execute(stream_, source, target);
    lastRounded_ = {index, input.data, input.channels, input.width, input.height};
    return memory(descOf(input, Type::bf16), engine_, scratch_.data());
  }

  Prepared& prepare(int index, const Layer& layer, const Tensor& input, const Tensor& output) {
    Prepared& prepared = prepared_[index];
    if (prepared.width == input.width && prepared.height == input.height &&
        prepared.inGroup == input.group && prepared.outGroup == output.group)
      return prepared;
    bool rounded = bf16_ && input.group == block_;
    Type type = rounded ? Type::bf16 : Type::f32;
    bool blockedOutput = output.group == block_;
    auto dst = blockedOutput ? descOf(output, Type::f32)
                             : memory::desc({1, output.channels, output.height, output.width},
                                            Type::f32, Tag::any);
    memory::desc weightsAny({layer.outChannels, layer.inChannels, 3, 3}, type, Tag::any);
    memory::desc biasDesc({layer.outChannels}, Type::f32, Tag::x);
    auto primitive = convolutionDescription(engine_, descOf(input, type), weightsAny, biasDesc, dst,
                                            layer.leaky, layer.slope);
    if (!prepared.weights || prepared.weights.get_desc() != primitive.weights_desc()) {
      memory plain({{layer.outChannels, layer.inChannels, 3, 3}, Type::f32, Tag::oihw}, engine_,
                   const_cast<float*>(layer.weights.data()));
      memory reordered(primitive.weights_desc(), engine_);
      dnnl::reorder(plain, reordered).execute(stream_, plain, reordered);
      stream_.wait();
      prepared.weights = reordered;
      prepared.bias = memory(biasDesc, engine_, const_cast<float*>(layer.bias.data()));
    }
    prepared.staging.reset();
    if (!blockedOutput && primitive.dst_desc() != descOf(output, Type::f32))
      prepared.staging = memory(primitive.dst_desc(), engine_);
    prepared.primitive = dnnl::convolution_forward(primitive);
    prepared.rounded = rounded;
    prepared.width = input.width;
    prepared.height = input.height;
    prepared.inGroup = input.group;
    prepared.outGroup = output.group;
    return prepared;
  }

  bool bf16_;
  int block_ = blockForThisCpu();
  dnnl::engine engine_{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream_{engine_};
  std::map<int, Prepared> prepared_;
  std::vector<std::uint16_t> scratch_;
  struct Rounded {
    int index = -1;  // the convolution whose input the scratch holds
    const float* data = nullptr;
    int channels = 0, width = 0, height = 0;
  } lastRounded_;
};

}  // namespace

bool onednnHasBf16() {
  return cpuHas(dnnl::cpu_isa::avx512_core_bf16);  // AMX's ISA includes it
}

std::unique_ptr<Convolutions> makeOnednnConvolutions(bool bf16) {
  return std::make_unique<OnednnConvolutions>(bf16);
}
