// Linux: oneDNN, which runs the model's convolutions at about 90 % of the
// peak of 2 AVX2 cores where Eigen reaches 70-80 %, and the whole network
// 1.2-1.3 times as fast (bench/cpu-convolutions.sh); Eigen too, for the
// tests and the bench.

#include <oneapi/dnnl/dnnl.hpp>

#include "cpu_engine/network/convolution.h"
#include "cpu_engine/network/winograd.h"

std::vector<ConvolutionLibrary> librariesOfThisBuild() {
  return {ConvolutionLibrary::onednn, ConvolutionLibrary::eigen, ConvolutionLibrary::eigenBaseline};
}

ConvolutionLibrary fastestLibrary() {
  return ConvolutionLibrary::onednn;
}

Result<std::unique_ptr<Convolutions>> makeConvolutions(ConvolutionLibrary library) {
  if (library == ConvolutionLibrary::eigen)
    return withWinogradWherePays(makeEigenConvolutions(), library);
  if (library == ConvolutionLibrary::eigenBaseline)
    return makeEigenConvolutions({.baseline = true});
  try {
    return withWinogradWherePays(makeOnednnConvolutions(), library, onednnMultiply);
  } catch (const dnnl::error& error) {
    return Error{std::string("oneDNN: ") + error.what()};
  }
}
