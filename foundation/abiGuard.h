/// @file
/// The link-time ABI guard: a program built against another standard library
/// ABI than the libraries fails to link instead of corrupting memory.
///
/// The headers' inline code reads standard library objects that the libraries
/// made: the token handle reads the text string at the start of a record and
/// the count behind it, and the rendering library hands out a std::vector of
/// tokens. Their layout follows the standard library, its string ABI and its
/// debug mode, and a program compiled with other settings than the libraries
/// (-D_GLIBCXX_USE_CXX11_ABI=0, -D_GLIBCXX_DEBUG, libc++ against a libstdc++
/// build) would link and then read the wrong bytes.
///
/// Every translation unit that includes this header refers to the symbol
/// whose name spells out those settings as it sees them, and the foundation
/// library defines only the one of its own build. A mismatched program gets an
/// undefined reference that names its own settings:
///
/// @code{.unparsed}
///   undefined reference to `Lq_AbiGuard_libstdcxx_cxx11Abi0_noDebug'
/// @endcode
///
/// while the library defines Lq_AbiGuard_libstdcxx_cxx11Abi1_noDebug
/// (`nm -D liblqFoundation.so | grep Lq_AbiGuard` shows it).
///
/// The reference is a C++17 inline variable with hidden visibility: the
/// linker keeps one copy, so it costs one word per program or shared object
/// and is never exported. It is marked `used`, so that link-time optimisation
/// (g++'s -flto, clang's -flto=thin) keeps it although nothing reads it, and
/// `retain`, so that the linker's --gc-sections keeps its section. A shared
/// object linked without -z defs (a plugin, say) carries the undefined
/// reference instead and is refused when it is loaded, by dlopen or at
/// start-up. A program that only loads the libraries with dlopen links
/// neither and defines LQ_NO_ABI_GUARD. Windows builds leave the guard out:
/// a DLL's variable is reached through the import table, so the reference
/// would not be a link-time constant.

#ifndef LQ_FOUNDATION_ABI_GUARD_H
#define LQ_FOUNDATION_ABI_GUARD_H

#include "foundation/api.h"

// Any standard header defines the standard library's configuration macros.
#include <cstddef>

#define LQ_ABI_GUARD_JOIN_(a, b) a##b
#define LQ_ABI_GUARD_JOIN(a, b) LQ_ABI_GUARD_JOIN_(a, b)

// The guard symbol's name for this translation unit's standard library.
#if defined(_LIBCPP_VERSION)
#if defined(_LIBCPP_ABI_ALTERNATE_STRING_LAYOUT)
#define LQ_ABI_GUARD_STRING_ _alternateStringLayout
#else
#define LQ_ABI_GUARD_STRING_ _defaultStringLayout
#endif
#define LQ_ABI_GUARD_SYMBOL \
    LQ_ABI_GUARD_JOIN(LQ_ABI_GUARD_JOIN(Lq_AbiGuard_libcxx_abi, _LIBCPP_ABI_VERSION), \
                      LQ_ABI_GUARD_STRING_)
#elif defined(__GLIBCXX__)
#if defined(_GLIBCXX_DEBUG)
#define LQ_ABI_GUARD_DEBUG_ _glibcxxDebug
#else
#define LQ_ABI_GUARD_DEBUG_ _noDebug
#endif
#define LQ_ABI_GUARD_SYMBOL \
    LQ_ABI_GUARD_JOIN(LQ_ABI_GUARD_JOIN(Lq_AbiGuard_libstdcxx_cxx11Abi, _GLIBCXX_USE_CXX11_ABI), \
                      LQ_ABI_GUARD_DEBUG_)
#else
#define LQ_ABI_GUARD_SYMBOL Lq_AbiGuard_otherStandardLibrary
#endif

// Defined by the foundation library, for its own build's settings only.
extern LQ_API const char LQ_ABI_GUARD_SYMBOL;

// The reference that every translation unit makes to it: kept by the
// compiler and link-time optimisation (used) and by the linker's garbage
// collection of sections (retain, where the compiler has it: g++ 11 and
// clang 13 onwards, on ELF).
#if !defined(LQ_NO_ABI_GUARD) && !defined(_WIN32) && !defined(__CYGWIN__) && \
    (defined(__GNUC__) || defined(__clang__))
#if defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(retain)
#define LQ_ABI_GUARD_KEEP_ used, retain
#endif
#endif
#ifndef LQ_ABI_GUARD_KEEP_
#define LQ_ABI_GUARD_KEEP_ used
#endif
inline const char* const Lq_AbiGuardReference
    __attribute__((LQ_ABI_GUARD_KEEP_, visibility("hidden"))) = &LQ_ABI_GUARD_SYMBOL;
#endif

#endif // LQ_FOUNDATION_ABI_GUARD_H
