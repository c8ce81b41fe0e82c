/// @file
/// @def LQ_API
/// Export macro of the foundation library.
///
/// Only what carries LQ_API is part of the library's binary interface. ELF
/// and Mach-O builds hide everything else by default visibility. A Windows
/// DLL exports what it marks dllexport while it is built (the build defines
/// LQ_FOUNDATION_BUILDING), and its users import the same declarations
/// (dllimport). LQ_FOUNDATION_STATIC, defined for the static archive and its
/// users, drops both, and on ELF the archive's names stay hidden: a shared
/// object that links the archive does not export them.

#ifndef LQ_FOUNDATION_API_H
#define LQ_FOUNDATION_API_H

#if defined(LQ_FOUNDATION_STATIC)
#define LQ_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(LQ_FOUNDATION_BUILDING)
#define LQ_API __declspec(dllexport)
#else
#define LQ_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define LQ_API __attribute__((visibility("default")))
#else
#define LQ_API
#endif

/// Checks a printf-style format against its arguments. The library formats
/// with the C library's vsnprintf; on mingw-w64 that is its C99 printf
/// (libstdc++ sets __USE_MINGW_ANSI_STDIO), which the plain "printf" check
/// would hold to msvcrt's formats (no \%zu).
#if defined(__MINGW32__)
#define LQ_PRINTF_ATTRIBUTE(formatIndex, firstArgIndex) \
    __attribute__((format(gnu_printf, formatIndex, firstArgIndex)))
#elif defined(__GNUC__) || defined(__clang__)
#define LQ_PRINTF_ATTRIBUTE(formatIndex, firstArgIndex) \
    __attribute__((format(printf, formatIndex, firstArgIndex)))
#else
#define LQ_PRINTF_ATTRIBUTE(formatIndex, firstArgIndex)
#endif

/// Marks a member function whose result refers into the object, so that
/// clang warns where the result outlives a temporary object.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
#define LQ_LIFETIME_BOUND [[clang::lifetimebound]]
#endif
#endif
#ifndef LQ_LIFETIME_BOUND
#define LQ_LIFETIME_BOUND
#endif

#include "foundation/abiGuard.h"

#endif // LQ_FOUNDATION_API_H
