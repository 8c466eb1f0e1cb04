// The C consumer again, compiled as C++ against the same header.
#include "Consumer.c"
