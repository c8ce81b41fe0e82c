#include "foundation/internal/reportEscaping.h"

#include <algorithm>
#include <iterator>

namespace {

const char hexDigits[] = "0123456789abcdef";

// Appends the low `digits` hex digits of value, most significant first.
void AppendHex(std::string& out, char32_t value, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += hexDigits[(value >> shift) & 0xfu];
    }
}

// The format characters (general category Cf) of the Unicode version that
// formatCharacters.inc names, as sorted ranges: generateFormatCharacters.py
// writes it from the Unicode Character Database, and
// foundation.formatCharacters checks the whole code space against the
// database file of that version.
struct CodePointRange {
    char32_t first;
    char32_t last;
};
constexpr CodePointRange formatRanges[] = {
#include "foundation/internal/formatCharacters.inc"
};

} // namespace

std::size_t Lq_DecodeUtf8(const unsigned char* text, std::size_t available,
                          char32_t* codePoint) noexcept
{
    const unsigned char lead = text[0];
    std::size_t length;
    char32_t value;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    if (available < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0u) != 0x80u) {
            return 0;
        }
        value = (value << 6) | (text[i] & 0x3fu);
    }
    static const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) {
        return 0;
    }
    *codePoint = value;
    return length;
}

std::size_t Lq_InvalidUtf8Length(const unsigned char* text, std::size_t available) noexcept
{
    // The well-formed sequences (the Unicode Standard's table 3-7): a lead
    // byte, a second byte whose range depends on it, then 80-BF.
    const unsigned char lead = text[0];
    std::size_t length;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) {
            secondLow = 0xa0; // no overlong forms
        } else if (lead == 0xed) {
            secondHigh = 0x9f; // no surrogates
        }
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) {
            secondLow = 0x90; // no overlong forms
        } else if (lead == 0xf4) {
            secondHigh = 0x8f; // nothing beyond U+10FFFF
        }
    } else {
        return 1;
    }
    std::size_t matched = 1;
    while (matched < length && matched < available) {
        const unsigned char c = text[matched];
        const bool fits = matched == 1 ? c >= secondLow && c <= secondHigh : c >= 0x80 && c <= 0xbf;
        if (!fits) {
            break;
        }
        ++matched;
    }
    // A whole sequence would have been valid; callers ask only where none is.
    return matched < length ? matched : 1;
}

bool Lq_IsFormatCharacter(char32_t codePoint) noexcept
{
    // The first range whose end is not below the code point.
    const CodePointRange* const end = std::end(formatRanges);
    const CodePointRange* const found =
        std::lower_bound(std::begin(formatRanges), end, codePoint,
                         [](const CodePointRange& range, char32_t c) { return range.last < c; });
    return found != end && found->first <= codePoint;
}

bool Lq_IsInvisible(char32_t codePoint) noexcept
{
    return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x2028 || codePoint == 0x2029 ||
           Lq_IsFormatCharacter(codePoint);
}

void Lq_AppendLineEscaped(std::string& out, const char* text, std::size_t size)
{
    const auto appendByte = [&out](unsigned char c) {
        out += "\\x";
        AppendHex(out, c, 2);
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + size;
    out.reserve(out.size() + size);
    while (p < end) {
        // Printable ASCII other than the backslash is copied a run at a time.
        const unsigned char* run = p;
        while (run < end && *run >= 0x20 && *run < 0x7f && *run != '\\') {
            ++run;
        }
        if (run != p) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
            p = run;
            continue;
        }
        // What is left of ASCII: the backslash, the C0 controls and DEL.
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                appendByte(c);
            }
            ++p;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = Lq_DecodeUtf8(p, static_cast<std::size_t>(end - p), &codePoint);
        if (length == 0) {
            appendByte(c);
            ++p;
        } else if (Lq_IsInvisible(codePoint)) {
            if (codePoint <= 0xffff) {
                out += "\\u";
                AppendHex(out, codePoint, 4);
            } else {
                out += "\\U";
                AppendHex(out, codePoint, 8);
            }
            p += length;
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
}

void Lq_AppendJsonString(std::string& out, const char* text, std::size_t size)
{
    const auto appendUnit = [&out](char32_t unit) {
        out += "\\u";
        AppendHex(out, unit, 4);
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + size;
    out.reserve(out.size() + size + 2);
    out += '"';
    while (p < end) {
        const unsigned char* run = p;
        while (run < end && *run >= 0x20 && *run < 0x7f && *run != '\\' && *run != '"') {
            ++run;
        }
        if (run != p) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
            p = run;
            continue;
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                appendUnit(c);
                break;
            }
            ++p;
            continue;
        }
        const std::size_t available = static_cast<std::size_t>(end - p);
        char32_t codePoint = 0;
        const std::size_t length = Lq_DecodeUtf8(p, available, &codePoint);
        if (length == 0) {
            out += "\\ufffd";
            p += Lq_InvalidUtf8Length(p, available);
        } else if (Lq_IsInvisible(codePoint)) {
            if (codePoint <= 0xffff) {
                appendUnit(codePoint);
            } else {
                const char32_t offset = codePoint - 0x10000;
                appendUnit(0xd800 + (offset >> 10));
                appendUnit(0xdc00 + (offset & 0x3ffu));
            }
            p += length;
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
    out += '"';
}
