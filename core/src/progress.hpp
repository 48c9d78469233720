#pragma once
// How long operations report how far they are. A call must return quickly and
// never fail; an implementation that shares state guards it itself.

#include <cstdint>
#include <functional>

namespace bc {

// A download's report: the bytes now in its staging file.
using ByteCallback = std::function<void(std::uint64_t bytes)>;

}  // namespace bc
