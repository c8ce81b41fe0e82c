// A token written to a stream and formatted with {fmt} (and with
// std::format where the standard library has it), with width, fill,
// alignment and precision as a string's. Prints "consumer OK" when every
// form gives what a string would, and posts the warning that the consumer
// tests' driver looks for.

#include "foundation/tokenFormat.h"
#include "foundation/diagnostic.h"
#include "foundation/token.h"

#include <fmt/format.h>

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>

int main()
{
    const LqToken points("points");
    const LqToken withNul(std::string_view("a\0b", 3));
    bool ok = true;

    std::ostringstream stream;
    stream << '[' << std::setw(8) << std::setfill('*') << points << ']' << std::left << std::setw(8)
           << points << ']' << withNul << LqToken();
    ok = ok && stream.str() == std::string("[**points]points**]a\0b", 22);

    ok = ok && fmt::format("[{:>8}]", points) == "[  points]";
    ok = ok && fmt::format("[{:*<8}]", points) == "[points**]";
    ok = ok && fmt::format("[{:^10.3}]", points) == "[   poi    ]";
    ok = ok && fmt::format("{}|{}", LqToken(), withNul) == std::string("|a\0b", 4);

#if defined(__cpp_lib_format)
    ok = ok && std::format("[{:>8}]", points) == "[  points]";
    ok = ok && std::format("[{:*^10.3}]", points) == "[***poi****]";
#endif

    LQ_WARN("consumer %d", 1);
    std::puts(ok ? "consumer OK" : "consumer FAILED");
    return ok ? 0 : 1;
}
