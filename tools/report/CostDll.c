/* One of the extra modules of the report-cost host: built with DWARF and stripped, and copied
   by the harness under as many names as a case loads. */
__declspec(dllexport) int CostDllValue(int x) {
    return 7 * x + 3;
}
