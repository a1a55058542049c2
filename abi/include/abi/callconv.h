// Calling conventions of the boundary.
//
// Every plain host entry, every library entry and c4d_main is cdecl: the
// caller pushes the arguments right to left and pops them again.
//
// Member operations (the list sub-table of the host, the operation entries of
// a registration record) use the 32-bit Windows member-call convention,
// thiscall: the object operated on travels in ECX and the callee pops the
// remaining arguments. GCC gives that convention to a free function on i386
// with an attribute, on Linux as well as on Windows, so both builds exercise
// the same convention. The object is then written as the first parameter.
#pragma once

#if !defined(__i386__)
#error "the boundary is 32-bit: build with -m32 or the i686 cross compiler"
#endif

#define TOLVANE_CDECL __attribute__((cdecl))
#define TOLVANE_MEMBER_CALL __attribute__((thiscall))
