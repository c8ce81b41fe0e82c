/// @file
/// LqCallContext: where a diagnostic was reported from.
///
/// Built at the reporting statement by LQ_CALL_CONTEXT and passed by reference
/// to the posting helpers, so that reports name the file, line and function.

#ifndef LQ_FOUNDATION_CALL_CONTEXT_H
#define LQ_FOUNDATION_CALL_CONTEXT_H

#include <cstdint>

#if __cplusplus >= 202002L && defined(__has_include)
#if __has_include(<source_location>)
#include <source_location>
#endif
#endif

/// The call site of a diagnostic report.
struct LqCallContext {
    const char* file;           ///< compile-time source path
    const char* function;       ///< the enclosing function's plain name
    std::uint64_t line;         ///< line of the reporting statement
    const char* prettyFunction; ///< the full signature; reports show it when
                                ///< there is no plain name
    bool hidden;                ///< recorded as usual, but not printed

#if defined(__cpp_lib_source_location)
    /// The call context of where, by default the caller's call site: for
    /// C++20 code that takes its caller's call site as a default argument
    /// instead of the macro. The report names the function by its full
    /// signature, source_location's one name for it. Where the standard
    /// library has no std::source_location (g++ 12's has it; clang 14's
    /// compiler lacks what libstdc++ needs for it) this is left out.
    ///
    /// @code
    ///   void Expect(bool ok, const char* what,
    ///               const LqCallContext& where = LqCallContext::FromSourceLocation())
    ///   {
    ///       if (!ok) { Lq_PostWarningHelper(where, "expected %s", what); }
    ///   }
    /// @endcode
    static constexpr LqCallContext
    FromSourceLocation(const std::source_location& where = std::source_location::current()) noexcept
    {
        return LqCallContext{where.file_name(), "", where.line(), where.function_name(), false};
    }
#endif
};

/// The call context of the statement it stands in.
#define LQ_CALL_CONTEXT (LqCallContext{__FILE__, __func__, __LINE__, __PRETTY_FUNCTION__, false})

#endif // LQ_FOUNDATION_CALL_CONTEXT_H
