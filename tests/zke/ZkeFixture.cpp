// A DLL of ours for the desk tool's tests. Its fault reads a global through an absolute
// address, so its code bytes change when the loader moves it.
extern "C" {
volatile int* volatile g_fixtureTarget = nullptr;

__attribute__((noinline)) static void FixtureInner(int value) {
    *g_fixtureTarget = value;
}

__declspec(dllexport) void __cdecl ZkeFixtureFault(int value) {
    FixtureInner(value);
    g_fixtureTarget = nullptr;
}
}
