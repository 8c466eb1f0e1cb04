#include "zke/Console.h"

void UseBinaryConsole() {}
