/// @file
/// LqCallContext: where a diagnostic was reported from.
///
/// Built at the reporting statement by LQ_CALL_CONTEXT and passed by reference
/// to the posting helpers, so that reports name the file, line and function.

#ifndef LQ_FOUNDATION_CALL_CONTEXT_H
#define LQ_FOUNDATION_CALL_CONTEXT_H

#include <cstdint>

/// The call site of a diagnostic report.
struct LqCallContext {
    const char* file;           ///< compile-time source path
    const char* function;       ///< the enclosing function's plain name
    std::uint64_t line;         ///< line of the reporting statement
    const char* prettyFunction; ///< the full signature; reports show it when
                                ///< there is no plain name
    bool hidden;                ///< recorded as usual, but not printed
};

/// The call context of the statement it stands in.
#define LQ_CALL_CONTEXT (LqCallContext{__FILE__, __func__, __LINE__, __PRETTY_FUNCTION__, false})

#endif // LQ_FOUNDATION_CALL_CONTEXT_H
