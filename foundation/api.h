// Export macro of the foundation library.
//
// The library is built with hidden default visibility; only what carries
// LQ_API is part of its binary interface.

#ifndef LQ_FOUNDATION_API_H
#define LQ_FOUNDATION_API_H

#if defined(__GNUC__) || defined(__clang__)
#define LQ_API __attribute__((visibility("default")))
#define LQ_PRINTF_ATTRIBUTE(formatIndex, firstArgIndex) \
    __attribute__((format(printf, formatIndex, firstArgIndex)))
#else
#define LQ_API
#define LQ_PRINTF_ATTRIBUTE(formatIndex, firstArgIndex)
#endif

#endif // LQ_FOUNDATION_API_H
