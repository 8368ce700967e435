// Windows: Eigen alone; no build of oneDNN for Windows can be had here.

#include "cpu_engine/network/convolution.h"
#include "cpu_engine/network/winograd.h"

std::vector<ConvolutionLibrary> librariesOfThisBuild() {
  return {ConvolutionLibrary::eigen, ConvolutionLibrary::eigenBaseline};
}

ConvolutionLibrary fastestLibrary() {
  return ConvolutionLibrary::eigen;
}

ConvolutionLibrary trunkLibrary() {
  return ConvolutionLibrary::eigen;
}

Result<std::unique_ptr<Convolutions>> makeConvolutions(ConvolutionLibrary library) {
  if (library == ConvolutionLibrary::eigen)
    return withWinogradWherePays(makeEigenConvolutions(), library);
  // Returned without the Winograd wrapper that the eigen case gets, so each convolution runs on
  // the baseline kernels themselves.
  if (library == ConvolutionLibrary::eigenBaseline)
    return makeEigenConvolutions({.baseline = true});
  // Both oneDNN values end up here, as an error for the caller to handle, not a fallback to Eigen.
  return Error{"this build has no " + nameOf(library)};
}
