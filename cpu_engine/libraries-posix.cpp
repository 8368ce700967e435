// Linux: oneDNN, about twice as fast as Eigen here (bench/cpu-convolutions.sh),
// and Eigen too, for the tests and the bench.

#include <oneapi/dnnl/dnnl.hpp>

#include "cpu_engine/convolution.h"

std::vector<ConvolutionLibrary> librariesOfThisBuild() {
  return {ConvolutionLibrary::onednn, ConvolutionLibrary::eigen, ConvolutionLibrary::eigenBaseline};
}

ConvolutionLibrary fastestLibrary() {
  return ConvolutionLibrary::onednn;
}

Result<std::unique_ptr<Convolutions>> makeConvolutions(ConvolutionLibrary library) {
  if (library == ConvolutionLibrary::eigen) return makeEigenConvolutions();
  if (library == ConvolutionLibrary::eigenBaseline)
    return makeEigenConvolutions({.baseline = true});
  try {
    return makeOnednnConvolutions();
  } catch (const dnnl::error& error) {
    return Error{std::string("oneDNN: ") + error.what()};
  }
}
