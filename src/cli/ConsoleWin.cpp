#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "cli/Console.h"

namespace zkexhand {

void UseBinaryConsole() {
    _setmode(_fileno(stdin), _O_BINARY);  // a log read from standard input keeps its CR LF
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace zkexhand
