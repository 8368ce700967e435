#pragma once
// The few calls whose form oneDNN changed between its major versions, one
// file per version (onednn-2.cpp; CMake takes the one of the version found),
// so that the convolutions (convolution-dnnl.cpp) build against either.

#include <oneapi/dnnl/dnnl.hpp>

// A 3×3 convolution, stride 1, zero padding 1, with bias, for inference;
// followed by a leaky ReLU of that slope where `leaky`.
dnnl::convolution_forward::primitive_desc convolutionDescription(
    const dnnl::engine& engine, const dnnl::memory::desc& source, const dnnl::memory::desc& weights,
    const dnnl::memory::desc& bias, const dnnl::memory::desc& target, bool leaky, float slope);
