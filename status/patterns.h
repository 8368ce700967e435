#pragma once
// The two line patterns, matched by hand in linear time with the semantics
// of these regular expressions (leftmost-first):
//   percentPattern  ([0-9]+(?:[.,][0-9]+)?)%
//   devicePattern   (?m)^\[([0-9]+) ([^\]\r\n]+)\]   (^ at the start and after '\n' only)
// The engine writes its decimal separator in the user's locale, so a
// comma between the digits reads as a decimal point.

#include <optional>
#include <string_view>
#include <vector>

class PercentPattern {
 public:
  // The captured number text of the leftmost match, without the '%'.
  std::optional<std::string_view> find(std::string_view text) const;
  // The leftmost match read as a number (a comma read as a point);
  // infinity for a digit run too long to represent.
  std::optional<double> firstValue(std::string_view text) const;
};

struct DeviceMatch {
  std::string_view index;
  std::string_view name;
};

class DevicePattern {
 public:
  // Every match, left to right, none overlapping an earlier one.
  std::vector<DeviceMatch> findAll(std::string_view text) const;
};

extern const PercentPattern percentPattern;
extern const DevicePattern devicePattern;
