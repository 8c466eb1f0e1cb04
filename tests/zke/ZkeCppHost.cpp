// A C++ host for the desk tool's tests, built at -O2 as a user ships it: a fault inside
// member functions and a lambda that the compiler inlines, and calls of abort and raise.
// Marks of the form "line: Name" let the test find a line's number in this file.
//
//   ZkeCppHost <scenario> <appName>     scenarios: inline, abort, raise
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZKExHand.h"

volatile int* volatile g_null = nullptr;
volatile int g_sink = 0;

namespace shop {

class PriceList {
  public:
    explicit PriceList(int count) : prices_(static_cast<size_t>(count), 5) {}
    int price(int index) const {
        if (index >= static_cast<int>(prices_.size())) return *g_null;  // line: price-read
        return prices_[static_cast<size_t>(index)];
    }

  private:
    std::vector<int> prices_;
};

struct Order {
    const PriceList* list;
    int items[4];
    int count;
    int total() const {
        int sum = 0;
        for (int i = 0; i < count; ++i) sum += list->price(items[i]);  // line: total-call
        return sum;
    }
};

}  // namespace shop

__attribute__((noinline)) int Checkout(const shop::Order& order) {
    auto times = [&](int rounds) {
        int sum = 0;
        for (int k = 0; k < rounds; ++k) sum += order.total();  // line: lambda-call
        return sum;
    };
    return times(g_sink + 1);  // line: checkout-call
}

__attribute__((noinline)) void Abort() {
    std::abort();  // line: abort-call
}

__attribute__((noinline)) void Raise() {
    std::raise(SIGABRT);  // line: raise-call
    g_sink = 2;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    NewExceptionHandler(0, argv[2]);
    if (std::strcmp(argv[1], "abort") == 0) Abort();
    if (std::strcmp(argv[1], "raise") == 0) Raise();
    const shop::PriceList list(3);
    const shop::Order order{&list, {0, 1, 7, 2}, 4};
    g_sink = Checkout(order);  // line: main-call
    return 0;
}
