// oneDNN 2.x: an operation's descriptor first, then its primitive's; the
// eltwise post-op takes a scale before its two parameters.

#include "cpu_engine/network/onednn_version.h"

dnnl::convolution_forward::primitive_desc convolutionDescription(
    const dnnl::engine& engine, const dnnl::memory::desc& source, const dnnl::memory::desc& weights,
    const dnnl::memory::desc& bias, const dnnl::memory::desc& target, bool leaky, float slope) {
  dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                       dnnl::algorithm::convolution_direct, source, weights, bias,
                                       target, {1, 1}, {1, 1}, {1, 1});
  dnnl::primitive_attr attributes;
  if (leaky) {
    dnnl::post_ops post;
    post.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, slope, 0.f);
    attributes.set_post_ops(post);
  }
  return dnnl::convolution_forward::primitive_desc(desc, attributes, engine);
}
