#include "cli/Console.h"

namespace zkexhand {

void UseBinaryConsole() {}

}  // namespace zkexhand
