/*
 * Turns arbitrary bytes into report text in two escaped forms, on top of a strict UTF-8 decoder.
 * Both escapers walk the input once, front to back: a pass copies a run of printable ASCII, writes
 * one other ASCII byte, or decodes at one position, and it advances by at least one byte. A
 * decoded code point then goes through the invisibility test, which decides between copying its
 * bytes and spelling it in hex. Output leaves piece by piece through Lq_TextOut, which the
 * std::string overloads wrap around their string. Nothing is kept between calls; the tables are
 * constant.
 */
#include "foundation/internal/reportEscaping.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace {

const char hexDigits[] = "0123456789abcdef";

// Appends an escape: prefix (two characters), then the low `digits` hex
// digits of value, most significant first.
void AppendHexEscape(Lq_TextOut& out, const char* prefix, char32_t value, int digits)
{
    // Room for the prefix and at most 8 digits, so digits must not exceed 8. There is no
    // terminating NUL when it is full, hence the explicit length below.
    char escape[10] = {prefix[0], prefix[1]};
    int length = 2;
    // For U+200E with 4 digits the shifts are 12, 8, 4 and 0, which pick 2, 0, 0 and e; leading
    // zeros are kept, so the width is fixed.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        escape[length++] = hexDigits[(value >> shift) & 0xfu];
    }
    out.Append(escape, static_cast<std::size_t>(length));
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
    // C0 and C1 could only begin overlong forms, 80-BF only continue a sequence, and F5-FF would
    // lead beyond U+10FFFF, so none of them is taken as a lead.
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
    // Must come before the loop, which reads text[1] to text[length - 1] without checking
    // available again.
    if (available < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0u) != 0x80u) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 80 8E goes from 2 to 0x80 to 0x200e.
        value = (value << 6) | (text[i] & 0x3fu);
    }
    // The smallest code point that needs each length, indexed by length (0 and 1 are never looked
    // up). E0 80 80 decodes to 0, which is below 0x800, and is refused as overlong.
    static const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) {
        return 0;
    }
    *codePoint = value;
    return length;
}

// Reads text[0] unconditionally, so available must be at least 1. The result is never 0, which
// callers rely on to move forward.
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
    // The lead is already counted. E2 80 41 stops at 41 and gives 2; E0 80 fails the narrowed
    // second-byte range and gives 1; F0 9F 98 at the end of the input gives 3.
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
    // The search needs ranges that are sorted and do not overlap. A code point in a gap lands on
    // the next range, whose first is above it; one past the last range gives end, which must be
    // tested before it is dereferenced.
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

void Lq_AppendLineEscaped(Lq_TextOut& out, const char* text, std::size_t size)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + size;
    while (p < end) {
        // Printable ASCII other than the backslash is copied a run at a time.
        const unsigned char* run = p;
        while (run < end && *run >= 0x20 && *run < 0x7f && *run != '\\') {
            ++run;
        }
        if (run != p) {
            out.Append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
            p = run;
            // Back to the loop condition, since the run may have reached end and *p must not be
            // read there.
            continue;
        }
        // What is left of ASCII: the backslash, the C0 controls and DEL.
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c == '\\') {
                out.AppendText("\\\\");
            } else if (c == '\n') {
                out.AppendText("\\n");
            } else if (c == '\t') {
                out.AppendText("\\t");
            } else {
                // Exactly two digits, so a following hex digit is not absorbed: byte 01 before the
                // letter a becomes \x01a.
                AppendHexEscape(out, "\\x", c, 2);
            }
            ++p;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = Lq_DecodeUtf8(p, static_cast<std::size_t>(end - p), &codePoint);
        if (length == 0) {
            // Advances one byte only, so every ill-formed byte keeps its value: in E2 80 41 the 80
            // fails in turn as a lead, giving \xe2\x80A.
            AppendHexEscape(out, "\\x", c, 2);
            ++p;
        } else if (Lq_IsInvisible(codePoint)) {
            if (codePoint <= 0xffff) {
                AppendHexEscape(out, "\\u", codePoint, 4);
            } else {
                AppendHexEscape(out, "\\U", codePoint, 8);
            }
            p += length;
        } else {
            out.Append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
}

void Lq_AppendLineEscaped(std::string& out, const char* text, std::size_t size)
{
    // A lower bound only: escapes take more room than their bytes, and the string then grows as it
    // is appended to.
    out.reserve(out.size() + size);
    Lq_StringOut stringOut(out);
    // stringOut converts to Lq_TextOut&, so this picks the other overload and does not recurse.
    Lq_AppendLineEscaped(stringOut, text, size);
}

void Lq_AppendJsonString(Lq_TextOut& out, const char* text, std::size_t size)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + size;
    out.Append("\"", 1);
    while (p < end) {
        const unsigned char* run = p;
        // The quote also ends a run here, as it would otherwise close the JSON string.
        while (run < end && *run >= 0x20 && *run < 0x7f && *run != '\\' && *run != '"') {
            ++run;
        }
        if (run != p) {
            out.Append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
            p = run;
            continue;
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
            case '"':
                out.AppendText("\\\"");
                break;
            case '\\':
                out.AppendText("\\\\");
                break;
            case '\n':
                out.AppendText("\\n");
                break;
            case '\t':
                out.AppendText("\\t");
                break;
            case '\r':
                out.AppendText("\\r");
                break;
            case '\b':
                out.AppendText("\\b");
                break;
            case '\f':
                out.AppendText("\\f");
                break;
            default:
                AppendHexEscape(out, "\\u", c, 4);
                break;
            }
            ++p;
            continue;
        }
        const std::size_t available = static_cast<std::size_t>(end - p);
        char32_t codePoint = 0;
        const std::size_t length = Lq_DecodeUtf8(p, available, &codePoint);
        if (length == 0) {
            out.AppendText("\\ufffd");
            p += Lq_InvalidUtf8Length(p, available);
        } else if (Lq_IsInvisible(codePoint)) {
            if (codePoint <= 0xffff) {
                AppendHexEscape(out, "\\u", codePoint, 4);
            } else {
                const char32_t offset = codePoint - 0x10000;
                AppendHexEscape(out, "\\u", 0xd800 + (offset >> 10), 4);
                AppendHexEscape(out, "\\u", 0xdc00 + (offset & 0x3ffu), 4);
            }
            p += length;
        } else {
            out.Append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
    out.Append("\"", 1);
}

void Lq_AppendJsonString(std::string& out, const char* text, std::size_t size)
{
    // The 2 is for the enclosing quotes.
    out.reserve(out.size() + size + 2);
    Lq_StringOut stringOut(out);
    Lq_AppendJsonString(stringOut, text, size);
}

void Lq_AppendDecimal(Lq_TextOut& out, std::uint64_t value)
{
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
    char digits[20];
    std::size_t count = sizeof digits;
    // Fills from the end, as the lowest digit comes first: 305 stores 5, 0, 3 and leaves count at
    // 17. Testing after the body makes 0 print as one digit.
    do {
        digits[--count] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.Append(digits + count, sizeof digits - count);
}
