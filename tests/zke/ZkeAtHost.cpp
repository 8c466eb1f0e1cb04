// A C++ host for the signature tests, built at -O2 and stripped as a user ships it, three
// times with its code moved (SHIFT) and once with lines added (the "grow:" marks): one function
// reads two keys of a configuration through an at() that throws std::out_of_range for a missing
// key, and the exception is not caught. Marks of the form "line: Name" let the test find a
// line's number in this file.
//
//   ZkeAtHost <scenario> <appName>     scenarios: host (the "host" key is missing), port
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "ZKExHand.h"

#ifndef SHIFT
#define SHIFT 0
#endif
#define ZKE_TEXT(x) #x
#define ZKE_EXPAND(x) ZKE_TEXT(x)
// SHIFT * 64 bytes of code before every function of this file: the same source, other offsets.
asm(".text\n.fill " ZKE_EXPAND(SHIFT) " * 64, 1, 0xCC\n");

namespace {

class Config {
  public:
    void set(const std::string& key, const std::string& value) {
        // grow: inside
        values_[key] = value;
    }
    // As JSON libraries have it: the key's value, or out_of_range naming the key.
    const std::string& at(const std::string& key) const {
        const auto found = values_.find(key);
        if (found == values_.end()) throw std::out_of_range("key '" + key + "' not found");  // line: throw
        return found->second;
    }

  private:
    std::map<std::string, std::string> values_;
};

// grow: above
__attribute__((noinline)) size_t Connect(const Config& config) {  // line: connect
    const std::string& host = config.at("host");                  // line: host-at
    const std::string& port = config.at("port");                  // line: port-at
    return host.size() + port.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    NewExceptionHandler(0, argv[2]);
    Config config;
    if (std::strcmp(argv[1], "host") != 0) config.set("host", "example.org");
    if (std::strcmp(argv[1], "port") != 0) config.set("port", "8080");
    return static_cast<int>(Connect(config));
}
