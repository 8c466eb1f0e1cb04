#pragma once

#include <functional>
#include <string_view>

namespace zkexhand {

// Where a command writes: standard output or error in the program, a string in the tests.
using TextSink = std::function<void(std::string_view)>;

}  // namespace zkexhand
