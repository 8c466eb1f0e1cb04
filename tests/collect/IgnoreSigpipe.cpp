#include <csignal>

namespace {

// The HTTP library's client writes without MSG_NOSIGNAL: a server that answers and closes
// before the whole request is written (a refusal with Connection: close, a server a test
// stopped) must fail that write with EPIPE, which the test then reports, not end the program.
const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

}  // namespace
