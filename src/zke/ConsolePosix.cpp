#include "zke/Console.h"

namespace zkexhand {

void UseBinaryConsole() {}

}  // namespace zkexhand
