/* Calls back into its host; the host unloads this DLL inside the callback, so the frame that
 * called it points into memory that no longer holds a module. */
__declspec(dllexport) void __cdecl CallBack(void (*callback)(void)) {
    callback();
    __asm__ volatile("" ::: "memory"); /* keeps the call from becoming a tail jump */
}
