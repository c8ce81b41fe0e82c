// The escaping of report text: UTF-8 decoding, the code points that a
// terminal or viewer acts on instead of showing, and the two escaped forms
// that reports are written in, a report line's and a JSON string's.
//
// Library-internal: the library's report writers use these; the header is
// not installed.
//
// A report line shows every byte and reads back unambiguously:
//
//   back\slash "q" \n tab NUL  U+200E  U+E0001     0xff
//   back\\slash "q" \n\t\x00   \u200e  \U000e0001  \xff
//
// A JSON string is valid JSON and holds the same text, invalid UTF-8 aside:
//
//   "back\\slash \"q\" \n\t\u0000 \u200e \udb40\udc01 \ufffd"

#ifndef LQ_FOUNDATION_INTERNAL_REPORT_ESCAPING_H
#define LQ_FOUNDATION_INTERNAL_REPORT_ESCAPING_H

#include <cstddef>
#include <cstdint>
#include <string>

// The length of the valid UTF-8 sequence that begins at text, with its code
// point in *codePoint; 0 when none begins there (a byte that cannot lead, a
// sequence cut short, an overlong form, a surrogate, beyond U+10FFFF).
// available is at least 1.
std::size_t Lq_DecodeUtf8(const unsigned char* text, std::size_t available,
                          char32_t* codePoint) noexcept;

// Where no valid sequence begins at text: the length of the maximal subpart
// there, the bytes that one U+FFFD stands for when ill-formed UTF-8 is
// replaced as the Unicode Standard recommends (and as WHATWG's and Python's
// decoders do). It is the longest start of some valid sequence, or 1 byte.
std::size_t Lq_InvalidUtf8Length(const unsigned char* text, std::size_t available) noexcept;

// Whether a code point is of Unicode's general category Cf (format): the
// directional marks, embeddings, overrides and isolates, zero-width
// characters, the byte order mark, tag characters and the others (the
// table is Unicode 15.0's, formatCharacters.inc).
bool Lq_IsFormatCharacter(char32_t codePoint) noexcept;

// Whether a valid code point beyond ASCII is shown escaped: the C1 controls
// U+0080-U+009F, the line and paragraph separators U+2028 and U+2029, and
// every format character.
bool Lq_IsInvisible(char32_t codePoint) noexcept;

// Where escaped text goes: a string, or a fixed buffer that writes itself
// out (lineWriter.h).
class Lq_TextOut {
public:
    // Appends size bytes of data.
    virtual void Append(const char* data, std::size_t size) = 0;

    // Appends a null-terminated text, without its NUL.
    void AppendText(const char* text) { Append(text, std::char_traits<char>::length(text)); }

protected:
    Lq_TextOut() = default;
    Lq_TextOut(const Lq_TextOut&) = default;
    Lq_TextOut& operator=(const Lq_TextOut&) = default;
    ~Lq_TextOut() = default;
};

// Appends to a string; throws std::bad_alloc when the string cannot grow.
class Lq_StringOut final : public Lq_TextOut {
public:
    explicit Lq_StringOut(std::string& out) noexcept : _out(out) {}

    void Append(const char* data, std::size_t size) override { _out.append(data, size); }

private:
    std::string& _out;
};

// Appends size bytes of text escaped for a report line: a backslash as \\,
// newline and tab as \n and \t, other C0 controls, DEL and every byte that is
// not part of valid UTF-8 as \xHH, invisible code points as \uXXXX, or
// \UXXXXXXXX beyond U+FFFF (hex digits in lower case). Other valid UTF-8 is
// copied unchanged.
void Lq_AppendLineEscaped(Lq_TextOut& out, const char* text, std::size_t size);
void Lq_AppendLineEscaped(std::string& out, const char* text, std::size_t size);

// Appends size bytes of text as a JSON string, quotes included: a quote and
// a backslash as \" and \\, newline, tab, carriage return, backspace and form
// feed in their short forms, other C0 controls, DEL and invisible code points
// as \uXXXX (a surrogate pair beyond U+FFFF), and each maximal subpart of
// ill-formed UTF-8 as \ufffd, the replacement character. Other valid UTF-8 is
// copied unchanged, so the string is valid JSON whatever the bytes.
void Lq_AppendJsonString(Lq_TextOut& out, const char* text, std::size_t size);
void Lq_AppendJsonString(std::string& out, const char* text, std::size_t size);

// Appends value in decimal.
void Lq_AppendDecimal(Lq_TextOut& out, std::uint64_t value);

#endif // LQ_FOUNDATION_INTERNAL_REPORT_ESCAPING_H
