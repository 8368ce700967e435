#pragma once
// How much memory the machine can give this program now, without swapping
// out what others hold: what the system reports as available, not its total.

#include <cstdint>
#include <optional>

// Bytes, or nothing where the system does not say.
std::optional<std::uint64_t> availableMemory();
