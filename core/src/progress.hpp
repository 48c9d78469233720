#pragma once
// How long operations report how far they are. A call must return quickly and
// never fail; an implementation that shares state guards it itself.

#include <cstdint>
#include <functional>
#include <string_view>

namespace bc {

// (done, total, what): total is 0 when unknown; done may go back when an item
// starts again.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total, std::string_view what)>;

// A download's narrower report: the bytes now in its staging file.
using ByteCallback = std::function<void(std::uint64_t bytes)>;

}  // namespace bc
