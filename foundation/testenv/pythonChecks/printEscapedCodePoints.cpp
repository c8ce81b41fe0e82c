// Prints, for the whole Unicode code space, the code points that the report
// line and the JSON string escape, as ranges, for checkFormatCharacters.py:
//
//   line 0000 001f
//   line 005c 005c
//   ...
//   json 0000 001f
//
// A code point counts as escaped when its UTF-8 form, alone, does not come
// out as itself (quotes aside for JSON). Surrogates have no UTF-8 form.

#include "foundation/internal/reportEscaping.h"

#include <cstdio>
#include <string>

namespace {

std::string Utf8(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
    return out;
}

// Prints the ranges of code points for which escaped(c) holds.
template <class Escaped>
void PrintRanges(const char* name, Escaped escaped)
{
    bool open = false;
    char32_t first = 0;
    for (char32_t c = 0; c <= 0x110000; ++c) {
        const bool surrogate = c >= 0xd800 && c <= 0xdfff;
        const bool in = c <= 0x10ffff && !surrogate && escaped(c);
        if (in && !open) {
            first = c;
            open = true;
        } else if (!in && open) {
            std::printf("%s %04x %04x\n", name, static_cast<unsigned>(first),
                        static_cast<unsigned>(c - 1));
            open = false;
        }
    }
}

} // namespace

int main()
{
    PrintRanges("line", [](char32_t c) {
        const std::string text = Utf8(c);
        std::string out;
        Lq_AppendLineEscaped(out, text.data(), text.size());
        return out != text;
    });
    PrintRanges("json", [](char32_t c) {
        const std::string text = Utf8(c);
        std::string out;
        Lq_AppendJsonString(out, text.data(), text.size());
        return out != "\"" + text + "\"";
    });
    return 0;
}
