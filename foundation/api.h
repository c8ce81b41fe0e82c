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

// Marks a member function whose result refers into the object, so that
// clang warns where the result outlives a temporary object.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
#define LQ_LIFETIME_BOUND [[clang::lifetimebound]]
#endif
#endif
#ifndef LQ_LIFETIME_BOUND
#define LQ_LIFETIME_BOUND
#endif

#endif // LQ_FOUNDATION_API_H
