/// @file
/// @def VX_API
/// Export macro of the rendering library.
///
/// Only what carries VX_API is part of the library's binary interface, as
/// with the foundation's LQ_API: default visibility on ELF and Mach-O;
/// dllexport while a Windows DLL is built (VX_BUILDING), dllimport for its
/// users; nothing where VX_STATIC says the code is linked in statically.
/// Its users are held to the foundation's ABI guard (foundation/abiGuard.h).

#ifndef VX_API_H
#define VX_API_H

#include "foundation/api.h"

#if defined(VX_STATIC)
#define VX_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(VX_BUILDING)
#define VX_API __declspec(dllexport)
#else
#define VX_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define VX_API __attribute__((visibility("default")))
#else
#define VX_API
#endif

#endif // VX_API_H
