#pragma once
// A network's convolutions shared between two libraries of one layout: bf16
// with fp32 sums for those where it stays exact enough, fp32 for the rest.
// bf16 keeps 8 bits of each input and weight: over a whole trunk that puts
// too many pixels of smooth ramps and hard edges more than 2 levels off, but
// the error shrinks fast as fewer convolutions are rounded, and some of them
// are far more sensitive than others (bf16Holds, in mixed_precision.cpp).

#include <functional>
#include <memory>

#include "cpu_engine/model/model.h"
#include "cpu_engine/network/convolution.h"

// Whether `layer`, the convolution numbered `convolution` (from 0, in the
// order they run) of the `convolutions` in its network, runs in bf16.
using Bf16Choice = std::function<bool(const Layer& layer, int convolution, int convolutions)>;

// The choice that stays exact enough, as measured (bench/bf16-mixes.sh, the
// reasons in the .cpp).
bool bf16Holds(const Layer& layer, int convolution, int convolutions);

// The residual block of the upscaling model's trunk (0 to 22) that a
// convolution belongs to, by its number as above: the first convolution
// comes before the blocks, the last after them (23).
int residualBlockOf(int convolution, int convolutions);

// Each of `model`'s convolutions on `bf16` where `choice` says so and on
// `fp32` otherwise. Both libraries must keep tensors in the same layout.
std::unique_ptr<Convolutions> withBf16Where(std::unique_ptr<Convolutions> bf16,
                                            std::unique_ptr<Convolutions> fp32, const Model& model,
                                            const Bf16Choice& choice = bf16Holds);
