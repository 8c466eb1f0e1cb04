#pragma once

// The Microsoft C++ runtime's throw information, laid out by hand as its compiler would for
// the hosts that throw through _CxxThrowException: ThrowInfo -> CatchableTypeArray ->
// CatchableType -> TypeDescriptor, 32-bit words on x86.
struct TypeDescriptor {
    const void* vftable;
    void* spare;
    char name[24];
};
struct CatchableType {
    unsigned properties;
    const TypeDescriptor* type;
    int displacement[3];
    int size;
    const void* copy;
};
// Room for a type and one base class; count says how many are there.
struct CatchableTypeArray {
    int count;
    const CatchableType* types[2];
};
struct ThrowInfo {
    unsigned attributes;
    const void* unwind;
    const void* forwardCompat;
    const CatchableTypeArray* catchable;
};
