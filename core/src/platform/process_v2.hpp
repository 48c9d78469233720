#pragma once
// Boost 1.81's Process v2 headers, used with std::filesystem, name
// boost::optional and two type traits without declaring them; this header
// supplies them before including the library.
#include <type_traits>

#include <boost/optional.hpp>

namespace boost::process::v2 {
using std::is_constructible;
using std::remove_pointer;
}  // namespace boost::process::v2

#include <boost/process/v2.hpp>
