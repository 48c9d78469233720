// Boost.Process v2 is compiled once, here, for the whole program.
#include "platform/process_v2.hpp"

#include <boost/process/v2/src.hpp>
