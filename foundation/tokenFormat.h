/// @file
/// Formatting tokens with {fmt} and with std::format: a token formats as
/// its text, with everything a string's format specification takes (width,
/// fill, alignment, precision).
///
/// @code
///   #include "foundation/tokenFormat.h"
///
///   fmt::print("[{:>10}]\n", LqToken("points"));   // [    points]
///   std::string s = std::format("{:.3}", token);    // where <format> is
/// @endcode
///
/// Optional: the libraries do not use {fmt}. This header gives
/// fmt::formatter<LqToken> when <fmt/format.h> is found on the consumer's
/// include path (Debian's libfmt-dev 9.1, for one), and
/// std::formatter<LqToken> when the standard library has std::format (C++20
/// and __cpp_lib_format: not g++ 12's libstdc++, nor clang 14's libc++, so
/// neither is there with this project's toolchains).

#ifndef LQ_FOUNDATION_TOKEN_FORMAT_H
#define LQ_FOUNDATION_TOKEN_FORMAT_H

#include "foundation/token.h"

#include <string_view>

#if defined(__has_include)
#if __has_include(<fmt/format.h>)
#include <fmt/format.h>
#define LQ_TOKEN_FORMAT_HAS_FMT 1
#endif
#if __cplusplus >= 202002L && __has_include(<format>)
#include <format>
#endif
#endif

#if defined(LQ_TOKEN_FORMAT_HAS_FMT)
/// A token formats as its text, on {fmt}'s string formatter.
template <>
struct fmt::formatter<LqToken> : fmt::formatter<fmt::string_view> {
    /// The token's text, formatted as a string.
    template <class FormatContext>
    auto format(const LqToken& token, FormatContext& context) const
    {
        const std::string& text = token.GetString();
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()),
                                                        context);
    }
};
#endif

#if defined(__cpp_lib_format)
/// A token formats as its text, on the standard string-view formatter.
template <>
struct std::formatter<LqToken> : std::formatter<std::string_view> {
    /// The token's text, formatted as a string.
    template <class FormatContext>
    auto format(const LqToken& token, FormatContext& context) const
    {
        return std::formatter<std::string_view>::format(std::string_view(token.GetString()),
                                                        context);
    }
};
#endif

#endif // LQ_FOUNDATION_TOKEN_FORMAT_H
