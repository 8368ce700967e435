#pragma once
// The network run on one piece of a picture, its convolutions on the library
// that is fastest on this platform (convolution.h) or on another one chosen.

#include <functional>
#include <memory>
#include <vector>

#include "cpu_engine/model/model.h"
#include "cpu_engine/network/convolution.h"
#include "platform/result.h"

// A picture as floats, one plane per channel, rows top to bottom.
struct Planes {
  int channels = 0;
  int width = 0;
  int height = 0;
  std::vector<float> values;  // channels × height × width

  Planes() = default;
  Planes(int c, int w, int h) : channels(c), width(w), height(h), values(std::size_t(c) * w * h) {}
  float& at(int c, int x, int y) { return values[(std::size_t(c) * height + y) * width + x]; }
  float at(int c, int x, int y) const { return values[(std::size_t(c) * height + y) * width + x]; }
};

class Network {
 public:
  // Fails when this build lacks the library.
  static Result<Network> create(Model model, ConvolutionLibrary library = fastestLibrary());
  // The same on convolutions made by the caller (the tests' and the bench's variants).
  static Result<Network> create(Model model, std::unique_ptr<Convolutions> convolutions);

  Network(Network&&) noexcept;
  Network& operator=(Network&&) noexcept;
  ~Network();

  // The model's result for `input`, which has the channels of the model's
  // input (a picture: 3, values 0 to 1): the channels of its result, the
  // model's scale times the size. The network pads each convolution's input
  // with zeros, so the caller gives it the surroundings it should see.
  // `progress`, when given, is called as the run goes on with the share of
  // its work done (0 to 1), after each convolution.
  Result<Planes> run(const Planes& input, const std::function<void(double done)>& progress = {});

  int scale() const;

  // Whether a run's buffers wait for the next run of the same size (the
  // default: it then asks the system for no memory) or go back to the
  // system at its end, so that they do not sit beside its result while
  // something else runs.
  void keepBuffersBetweenRuns(bool keep);
  // The buffers kept for the next run go back to the system now.
  void giveBackBuffers();

  // How the plan placed the concatenations: as views of inputs that lie side
  // by side, or in a buffer of their own, with the inputs that could not be
  // made there copied into it.
  struct Concatenations {
    int total = 0, views = 0, copiedInputs = 0;
  };
  Concatenations concatenations() const;

  // The most floats per pixel of the input that a run holds in its buffers
  // at once, at the layer where the most are alive.
  double peakFloatsPerPixel() const;

 private:
  struct State;
  explicit Network(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
