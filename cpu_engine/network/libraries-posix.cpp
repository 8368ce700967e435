// Linux: oneDNN, which runs the model's convolutions at about 90 % of the
// peak of 2 AVX2 cores where Eigen reaches 70-80 %, and the whole network
// 1.2-1.3 times as fast (bench/cpu-convolutions.sh); Eigen too, for the
// tests and the bench.

#include <oneapi/dnnl/dnnl.hpp>

#include "cpu_engine/network/convolution.h"
#include "cpu_engine/network/winograd.h"

std::vector<ConvolutionLibrary> librariesOfThisBuild() {
  std::vector<ConvolutionLibrary> libraries;
  if (onednnHasBf16()) libraries.push_back(ConvolutionLibrary::onednnBf16);
  for (auto library :
       {ConvolutionLibrary::onednn, ConvolutionLibrary::eigen, ConvolutionLibrary::eigenBaseline})
    libraries.push_back(library);
  return libraries;
}

ConvolutionLibrary fastestLibrary() {
  return ConvolutionLibrary::onednn;
}

ConvolutionLibrary trunkLibrary() {
  return ConvolutionLibrary::onednn;
}

Result<std::unique_ptr<Convolutions>> makeConvolutions(ConvolutionLibrary library) {
  if (library == ConvolutionLibrary::eigen)
    return withWinogradWherePays(makeEigenConvolutions(), library);
  if (library == ConvolutionLibrary::eigenBaseline)
    return makeEigenConvolutions({.baseline = true});
  try {
    if (library == ConvolutionLibrary::onednnBf16) {
      if (!onednnHasBf16()) return Error{"oneDNN: this CPU has no bf16 dot products"};
      return makeOnednnConvolutions(true);
    }
    return withWinogradWherePays(makeOnednnConvolutions(), library, onednnMultiply);
  } catch (const dnnl::error& error) {
    return Error{std::string("oneDNN: ") + error.what()};
  }
}
