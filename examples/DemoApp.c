/* A small application that uses the crash reporter the way a real one does, then fails:
 * it loads ZKExHand.dll, installs the handler, and a few calls deep writes through a bad pointer. */
#include <stdio.h>
#include <windows.h>

#include "ZKExHand.h"

typedef ZKExceptionHandle(__cdecl* NewHandlerFn)(int, const char*);

struct Order {
    int quantity;
    int* price;
};

__attribute__((noinline)) static void ApplyDiscount(struct Order* order) {
    *order->price -= 5;
}

__attribute__((noinline)) static void ProcessOrder(struct Order* order) {
    order->quantity += 1;
    ApplyDiscount(order);
}

int main(void) {
    HMODULE reporter = LoadLibraryA("ZKExHand.dll");
    if (reporter == NULL) {
        fprintf(stderr, "DemoApp: ZKExHand.dll not found\n");
        return 1;
    }
    NewHandlerFn newHandler = (NewHandlerFn)(void*)GetProcAddress(reporter, "NewExceptionHandler");
    newHandler(0, "DemoApp");

    struct Order order = {1, NULL}; /* the price was never looked up */
    ProcessOrder(&order);
    return 0;
}
