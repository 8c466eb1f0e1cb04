#pragma once

// Built optimised and without frame pointers, as release code is.

// Writes through target without a frame of its own: EBP still holds the caller's frame.
void LeafFault(volatile int* target);

// Ends in a call to a function that faults and never returns, so the call is the last
// instruction of this function and its return address is the first byte of the next one.
void CallFatalLast(int value);

// The function that follows CallFatalLast in the code.
int AfterCallFatalLast(int value);
