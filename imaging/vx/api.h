// Export macro of the rendering library.
//
// The library is built with hidden default visibility; only what carries
// VX_API is part of its binary interface.

#ifndef VX_API_H
#define VX_API_H

#if defined(__GNUC__) || defined(__clang__)
#define VX_API __attribute__((visibility("default")))
#else
#define VX_API
#endif

#endif // VX_API_H
