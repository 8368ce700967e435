#pragma once
// Our own Winograd F(4×4, 3×3) convolution (winograd_kernel.h) in front of a
// library's direct one: the layers it takes it computes in the library's
// layout, on the library's matrix product where it has one we can call
// (oneDNN's sgemm) and on Eigen's otherwise; every other layer goes to the
// library. Its results differ from direct ones by rounding only (a few
// units in the last place of fp32, tests/cpu_engine/winograd_test.cpp).

#include <functional>
#include <memory>

#include "cpu_engine/network/convolution.h"
#include "cpu_engine/network/eigen_kernel.h"
#include "cpu_engine/network/instructions.h"

// A matrix product on the calling thread (eigen_kernel.h's terms).
using Multiply = void (*)(const eigen_kernel::Product& product);
// oneDNN's sgemm, kept to the calling thread (Linux builds only).
void onednnMultiply(const eigen_kernel::Product& product);

struct WinogradChoices {
  std::function<bool(const Layer&)> takes;           // the layers it computes
  Multiply multiply = nullptr;                       // none: Eigen's, for `instructions`
  Instructions instructions = widestInstructions();  // of the transforms and Eigen's product
  // 4×4 tiles a worker transforms and multiplies at a time at most (fewer
  // where that fills every worker's last round); 0: the count
  // measured best for the layout (bench/cpu-convolutions.sh, 2 AVX2 cores,
  // the trunk on a 660² window): 96 for planes (1.12× as fast as 192, whose
  // windows outgrow the second-level cache), 192 for groups.
  int tilesPerRun = 0;
};

std::unique_ptr<Convolutions> withWinograd(std::unique_ptr<Convolutions> direct,
                                           WinogradChoices choices);

// The shapes our Winograd is measured on: the dense blocks' 64/96/128/160→32
// and 192→64, the 64→64 of the trunk's end and of the tail, and the tail's
// last, 64→3.
bool winogradShape(const Layer& layer);

// Whether our Winograd is faster than `library`'s direct convolution for
// `layer` on a CPU whose widest instructions are `widest`, as measured
// (bench/cpu-convolutions.sh); the reasons beside each figure in winograd.cpp.
bool winogradPays(ConvolutionLibrary library, Instructions widest, const Layer& layer);

// `direct` with our Winograd for the layers where it pays on this CPU.
std::unique_ptr<Convolutions> withWinogradWherePays(std::unique_ptr<Convolutions> direct,
                                                    ConvolutionLibrary library,
                                                    Multiply multiply = nullptr);
