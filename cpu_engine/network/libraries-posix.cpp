// Linux: oneDNN, which runs the model's convolutions at about 90 % of the
// peak of 2 AVX2 cores where Eigen reaches 70-80 %, and the whole network
// 1.2-1.3 times as fast (bench/cpu-convolutions.sh); Eigen too, for the
// tests and the bench.

#include <oneapi/dnnl/dnnl.hpp>

#include "cpu_engine/network/convolution.h"
#include "cpu_engine/network/mixed_precision.h"
#include "cpu_engine/network/winograd.h"

std::vector<ConvolutionLibrary> librariesOfThisBuild() {
  std::vector<ConvolutionLibrary> libraries;
  if (onednnHasBf16())
    for (auto library : {ConvolutionLibrary::onednnBf16, ConvolutionLibrary::onednnMixed})
      libraries.push_back(library);
  for (auto library :
       {ConvolutionLibrary::onednn, ConvolutionLibrary::eigen, ConvolutionLibrary::eigenBaseline})
    libraries.push_back(library);
  return libraries;
}

ConvolutionLibrary fastestLibrary() {
  return ConvolutionLibrary::onednn;
}

ConvolutionLibrary trunkLibrary() {
  return onednnHasBf16() ? ConvolutionLibrary::onednnMixed : ConvolutionLibrary::onednn;
}

Result<std::unique_ptr<Convolutions>> makeConvolutions(ConvolutionLibrary library,
                                                       const Model& model) {
  if (library == ConvolutionLibrary::eigen)
    return withWinogradWherePays(makeEigenConvolutions(), library);
  if (library == ConvolutionLibrary::eigenBaseline)
    return makeEigenConvolutions({.baseline = true});
  try {
    auto fp32 = [] {
      return withWinogradWherePays(makeOnednnConvolutions(), ConvolutionLibrary::onednn,
                                   onednnMultiply);
    };
    if (library == ConvolutionLibrary::onednn) return fp32();
    if (!onednnHasBf16()) return Error{"oneDNN: this CPU has no bf16 dot products"};
    if (library == ConvolutionLibrary::onednnBf16) return makeOnednnConvolutions(true);
    return withBf16Where(makeOnednnConvolutions(true), fp32(), model);
  } catch (const dnnl::error& error) {
    return Error{std::string("oneDNN: ") + error.what()};
  }
}
