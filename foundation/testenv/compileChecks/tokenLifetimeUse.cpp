// Uses of a token's text, compiled one case at a time by
// checkTokenLifetime.cmake with clang and -Werror=dangling, never linked.
//
// Case 0 keeps the text only as long as its token lives and must compile.
// Cases 1 and 2 keep the text of a temporary token beyond the statement,
// which clang must refuse through the lifetime-bound annotation.

#include "foundation/token.h"

#include <cstddef>
#include <string>

std::size_t Use(const LqToken& held)
{
#if TOKEN_CASE == 0
    const char* text = held.GetText();
    const std::string& string = held.GetString();
    return std::string(text).size() + string.size() + LqToken("lifetime").GetString().size();
#elif TOKEN_CASE == 1
    const char* text = LqToken("lifetime").GetText();
    return std::string(text).size() + held.GetString().size();
#elif TOKEN_CASE == 2
    const std::string& string = LqToken("lifetime").GetString();
    return string.size() + held.GetString().size();
#endif
}
