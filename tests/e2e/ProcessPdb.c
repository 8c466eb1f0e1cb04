/* A DLL linked by lld-link, whose CodeView record names its PDB. No C runtime, no entry point. */
__declspec(dllexport) int __cdecl ProcessPdbValue(int x) {
    return 5 * x + 2;
}
