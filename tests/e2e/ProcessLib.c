/* A DLL of the process scenarios, built three times: with a build id, stripped, and at the
   preferred base of the first so that the loader has to move it. */
__declspec(dllexport) int ProcessLibValue(int x) {
    return 3 * x + 1;
}
