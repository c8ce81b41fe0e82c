// The escaping of report text on its own: UTF-8 decoding, the maximal
// subparts that replace ill-formed UTF-8, the report line's escapes and the
// JSON string's. (The whole code space against Unicode's format characters
// is checked by checkFormatCharacters.py, against the database file of the
// table's version.)

#include "foundation/internal/reportEscaping.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

std::string LineEscaped(const std::string& text)
{
    std::string out;
    Lq_AppendLineEscaped(out, text.data(), text.size());
    return out;
}

std::string JsonString(const std::string& text)
{
    std::string out;
    Lq_AppendJsonString(out, text.data(), text.size());
    return out;
}

TEST(LqReportEscapingTest, DecodesOnlyValidUtf8)
{
    struct Case {
        const char* bytes;
        std::size_t length; // 0: not valid here
        char32_t codePoint;
    };
    const Case cases[] = {
        {"\xc2\x80", 2, 0x80},
        {"\xdf\xbf", 2, 0x7ff},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xed\x9f\xbf", 3, 0xd7ff},
        {"\xee\x80\x80", 3, 0xe000},
        {"\xf0\x90\x80\x80", 4, 0x10000},
        {"\xf3\xa0\x80\x81", 4, 0xe0001},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
        {"\xc1\xbf", 0, 0},         // overlong
        {"\xe0\x9f\xbf", 0, 0},     // overlong
        {"\xed\xa0\x80", 0, 0},     // surrogate
        {"\xf4\x90\x80\x80", 0, 0}, // beyond U+10FFFF
        {"\xe2\x82", 0, 0},         // cut short
        {"\x80", 0, 0},             // continuation byte
        {"\xff", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const std::string bytes(c.bytes);
        char32_t codePoint = 0;
        EXPECT_EQ(Lq_DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                &codePoint),
                  c.length);
        if (c.length != 0) {
            EXPECT_EQ(codePoint, c.codePoint);
        }
    }
}

// The maximal subparts of the Unicode Standard's examples (chapter 3, "U+FFFD
// substitution of maximal subparts"), and the cases where a lead byte's
// second-byte range cuts a subpart short.
TEST(LqReportEscapingTest, IllFormedUtf8IsReplacedByMaximalSubpart)
{
    struct Case {
        const char* bytes;
        const char* json;
    };
    const Case cases[] = {
        {"a\xf1\x80\x80\xe1\x80\xc2"
         "b\x80"
         "c\x80\xbf"
         "d",
         "\"a\\ufffd\\ufffd\\ufffdb\\ufffdc\\ufffd\\ufffdd\""},
        {"\xc0\xaf\xe0\x80\xbf\xf0\x81\x82\x41",
         "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffdA\""},
        {"\xed\xa0\x80\xed\xbf\xbf\xed\xaf\x41",
         "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffdA\""},
        {"\xf4\x91\x92\x93\xff\x41\x80\xbf\x42",
         "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffdA\\ufffd\\ufffdB\""},
        {"\xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41", "\"\\ufffd\\ufffd\\ufffd\\ufffdA\""},
        // A sequence cut short at the end of the text is one subpart.
        {"x\xf0\x9f\x98", "\"x\\ufffd\""},
        {"\xe2\x82x", "\"\\ufffdx\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(JsonString(c.bytes), c.json);
    }
}

// The code points beyond ASCII that are escaped, their neighbours that are
// not, and the two lengths of escape.
TEST(LqReportEscapingTest, LineEscapesControlsSeparatorsAndFormatCharacters)
{
    struct Case {
        const char* text;
        const char* escaped;
    };
    const Case cases[] = {
        {"\xc2\x85", "\\u0085"},                                           // C1 control
        {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},                    // separators
        {"\xc2\xad", "\\u00ad"},                                           // soft hyphen
        {"\xd8\x9c", "\\u061c"},                                           // Arabic letter mark
        {"\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d", "\\u200b\\u200c\\u200d"}, // zero widths
        {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},                    // directional marks
        {"\xe2\x81\xa0\xe2\x81\xa4", "\\u2060\\u2064"},                    // word joiner...
        {"\xe2\x81\xaa\xe2\x81\xaf", "\\u206a\\u206f"},                    // deprecated formats
        {"\xef\xbb\xbf", "\\ufeff"},                                       // byte order mark
        {"\xf3\xa0\x80\x81", "\\U000e0001"},                               // language tag
        {"\xf3\xa0\x80\xa0\xf3\xa0\x81\xbf", "\\U000e0020\\U000e007f"},    // tag characters
        {"\xf0\x9d\x85\xb3", "\\U0001d173"},                               // musical format
        {"\xf0\x93\x90\xb9\xf0\x93\x90\xbf", "\\U00013439\\U0001343f"},    // hieroglyph, 15.0
        // Neighbours that are not format characters stay as they are.
        {"\xc2\xac\xc2\xae", "\xc2\xac\xc2\xae"},                 // U+00AC, U+00AE
        {"\xe2\x80\x8a\xe2\x80\x90", "\xe2\x80\x8a\xe2\x80\x90"}, // U+200A, U+2010
        {"\xe2\x81\xa5\xe2\x81\xb0", "\xe2\x81\xa5\xe2\x81\xb0"}, // U+2065, U+2070
        {"\xf0\x93\x91\x80", "\xf0\x93\x91\x80"},                 // U+13440, a mark
        {"\xf3\xa0\x80\x80\xf3\xa0\x82\x80",
         "\xf3\xa0\x80\x80\xf3\xa0\x82\x80"}, // U+E0000, U+E0080
        // The other escapes, beside them.
        {"a\\b\n\t\x01\x7f\xff", "a\\\\b\\n\\t\\x01\\x7f\\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(LineEscaped(c.text), c.escaped);
    }
}

TEST(LqReportEscapingTest, JsonStringEscapesWhatJsonAndTerminalsNeed)
{
    struct Case {
        std::string text;
        const char* json;
    };
    const Case cases[] = {
        {"plain text, caf\xc3\xa9 \xe2\x82\xac", "\"plain text, caf\xc3\xa9 \xe2\x82\xac\""},
        {"\"quoted\" back\\slash /", "\"\\\"quoted\\\" back\\\\slash /\""},
        {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
        {std::string("nul\0x\x1f\x7f", 7), "\"nul\\u0000x\\u001f\\u007f\""},
        {"\xc2\x9b\xe2\x80\xa8\xe2\x80\xae", "\"\\u009b\\u2028\\u202e\""},
        // Beyond U+FFFF a JSON escape is a UTF-16 surrogate pair.
        {"\xf3\xa0\x80\x81\xf3\xa0\x81\xbf", "\"\\udb40\\udc01\\udb40\\udc7f\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}, // an emoji is kept
        {"\xff"
         "a\xc3",
         "\"\\ufffda\\ufffd\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(JsonString(c.text), c.json);
    }
}

} // namespace
