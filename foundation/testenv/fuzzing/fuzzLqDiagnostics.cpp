// Fuzzes reports with arbitrary bytes in the message, the file name and the
// function name, posted through the manager directly (bytes with their
// length, NUL included) and through the printf-style helpers. Each report
// reaches three sinks at once. The standard error sink's line, captured from
// descriptor 2, must be:
// - one line, ending in its newline;
// - free of raw control bytes, invalid UTF-8 and the invisible code points
//   that the escaping covers (controls, separators, format characters);
// - read back, by undoing the escaping, as exactly the report that was
//   posted: nothing dropped, nothing added, 1 MB messages whole (with
//   LQ_FUZZ_LARGE_MESSAGES set, see below).
// A capture sink must hold exactly one report, of exactly the bytes posted.
// A JSON Lines sink's line, written to a memory file, must be one JSON
// object (checked by a strict parser of its grammar here) whose texts
// decode to the posted bytes with each maximal ill-formed UTF-8 subsequence
// replaced by U+FFFD (computed here by a decoder of its own).

#include "foundation/testenv/fuzzing/fuzzInput.h"

#include "foundation/captureSink.h"
#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/internal/reportEscaping.h"
#include "foundation/jsonLinesSink.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t MaxNameSize = 48;
constexpr std::size_t LargeMessageSize = 1 << 20;

// Captures what one call writes to descriptor 2, in a memory file.
class Capture {
public:
    Capture()
    {
        _file = memfd_create("report", 0);
        _saved = dup(STDERR_FILENO);
        FUZZ_CHECK(_file >= 0 && _saved >= 0);
        FUZZ_CHECK(dup2(_file, STDERR_FILENO) == STDERR_FILENO);
    }

    ~Capture()
    {
        close(_file);
        close(_saved);
    }

    std::string Finish()
    {
        FUZZ_CHECK(dup2(_saved, STDERR_FILENO) == STDERR_FILENO);
        std::string text;
        char buffer[65536];
        ssize_t n;
        off_t offset = 0;
        while ((n = pread(_file, buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return text;
    }

private:
    int _file = -1;
    int _saved = -1;
};

// Whether inputs whose mode byte is 0xff post megabyte messages. Each costs
// as much as thousands of short ones, and the fuzzer, finding the mode byte
// at once, would spend its time on them; so only the replay of replay/,
// which ctest runs every time, sets LQ_FUZZ_LARGE_MESSAGES.
bool LargeMessages()
{
    static const bool large = std::getenv("LQ_FUZZ_LARGE_MESSAGES") != nullptr;
    return large;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

void AppendUtf8(std::string& out, unsigned codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
        return;
    }
    if (codePoint < 0x800) {
        out += static_cast<char>(0xc0 | (codePoint >> 6));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xe0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
    }
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
}

// Undoes the escaping of a report line; fails on a malformed escape.
std::string Unescape(const std::string& line)
{
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        FUZZ_CHECK(i + 1 < line.size());
        const char kind = line[++i];
        if (kind == '\\') {
            out += '\\';
        } else if (kind == 'n') {
            out += '\n';
        } else if (kind == 't') {
            out += '\t';
        } else if (kind == 'x' || kind == 'u' || kind == 'U') {
            const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
            FUZZ_CHECK(i + digits < line.size());
            unsigned value = 0;
            for (std::size_t d = 1; d <= digits; ++d) {
                const int v = HexValue(line[i + d]);
                FUZZ_CHECK(v >= 0);
                value = value * 16 + static_cast<unsigned>(v);
            }
            i += digits;
            if (kind == 'x') {
                out += static_cast<char>(value);
            } else {
                // Only what a line must escape is escaped, in its shortest form.
                FUZZ_CHECK(Lq_IsInvisible(value) && (kind == 'u') == (value <= 0xffff));
                AppendUtf8(out, value);
            }
        } else {
            std::fprintf(stderr, "unknown escape \\%c in a report\n", kind);
            std::abort();
        }
    }
    return out;
}

// The line holds no raw control byte, only valid UTF-8, and none of the
// code points that the escaping shows as \uXXXX or \UXXXXXXXX: the C1
// controls, the separators and the format characters (whose table the
// formatCharacters test checks against Unicode's).
void CheckVisible(const std::string& line)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
    const unsigned char* const end = p + line.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            FUZZ_CHECK(c >= 0x20 && c != 0x7f);
            ++p;
            continue;
        }
        std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        FUZZ_CHECK(c >= 0xc2 && c <= 0xf4 && static_cast<std::size_t>(end - p) >= length);
        unsigned value = c & (length == 2 ? 0x1fu : length == 3 ? 0x0fu : 0x07u);
        for (std::size_t i = 1; i < length; ++i) {
            FUZZ_CHECK((p[i] & 0xc0) == 0x80);
            value = (value << 6) | (p[i] & 0x3fu);
        }
        const unsigned shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        FUZZ_CHECK(value >= shortest && value <= 0x10ffff && !(value >= 0xd800 && value <= 0xdfff));
        FUZZ_CHECK(!Lq_IsInvisible(value));
        p += length;
    }
}

// The bytes of text as UTF-8 with each maximal ill-formed subsequence
// replaced by U+FFFD, from the table of well-formed sequences: for each lead
// byte, the number of bytes and the range of the second one.
std::string ReplaceIllFormed(const std::string& text)
{
    struct Form {
        unsigned char leadLow, leadHigh, length, secondLow, secondHigh;
    };
    static const Form forms[] = {
        {0x00, 0x7f, 1, 0, 0},       {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf},
        {0xe1, 0xec, 3, 0x80, 0xbf}, {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf},
        {0xf0, 0xf0, 4, 0x90, 0xbf}, {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const Form* form = nullptr;
        for (const Form& f : forms) {
            if (lead >= f.leadLow && lead <= f.leadHigh) {
                form = &f;
            }
        }
        std::size_t good = 1; // bytes of a well-formed start
        while (form && good < form->length && i + good < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[i + good]);
            const unsigned char low = good == 1 ? form->secondLow : 0x80;
            const unsigned char high = good == 1 ? form->secondHigh : 0xbf;
            if (c < low || c > high) {
                break;
            }
            ++good;
        }
        if (form && good == form->length) {
            out.append(text, i, good);
        } else {
            out += "\xef\xbf\xbd";
        }
        i += good;
    }
    return out;
}

// A strict reader of the JSON Lines sink's line: the grammar of JSON
// restricted to the one object the sink writes.
class JsonLine {
public:
    explicit JsonLine(const std::string& text) : _text(text) {}

    void Expect(const char* literal)
    {
        const std::size_t n = std::strlen(literal);
        FUZZ_CHECK(_text.compare(_at, n, literal) == 0);
        _at += n;
    }

    std::uint64_t Number()
    {
        FUZZ_CHECK(_at < _text.size() && std::isdigit(static_cast<unsigned char>(_text[_at])));
        std::uint64_t value = 0;
        while (_at < _text.size() && std::isdigit(static_cast<unsigned char>(_text[_at]))) {
            value = value * 10 + static_cast<std::uint64_t>(_text[_at++] - '0');
        }
        return value;
    }

    // A JSON string, decoded to UTF-8. Raw bytes must be valid UTF-8 with no
    // control character, DEL or invisible code point; escapes are JSON's,
    // surrogates in pairs only.
    std::string String()
    {
        Expect("\"");
        std::string out;
        for (;;) {
            FUZZ_CHECK(_at < _text.size());
            const unsigned char c = static_cast<unsigned char>(_text[_at]);
            if (c == '"') {
                ++_at;
                return out;
            }
            FUZZ_CHECK(c >= 0x20 && c != 0x7f);
            if (c != '\\') {
                char32_t codePoint = 0;
                const std::size_t length =
                    Lq_DecodeUtf8(reinterpret_cast<const unsigned char*>(_text.data()) + _at,
                                  _text.size() - _at, &codePoint);
                FUZZ_CHECK(c < 0x80 || (length > 0 && !Lq_IsInvisible(codePoint)));
                const std::size_t n = c < 0x80 ? 1 : length;
                out.append(_text, _at, n);
                _at += n;
                continue;
            }
            FUZZ_CHECK(_at + 1 < _text.size());
            const char kind = _text[_at + 1];
            _at += 2;
            const char* const simple = "\"\\/bfnrt";
            const char* const meant = "\"\\/\b\f\n\r\t";
            if (const char* found = std::strchr(simple, kind); found && kind != '\0') {
                out += meant[found - simple];
                continue;
            }
            FUZZ_CHECK(kind == 'u');
            char32_t unit = Hex4();
            if (unit >= 0xd800 && unit <= 0xdbff) {
                Expect("\\u");
                const char32_t low = Hex4();
                FUZZ_CHECK(low >= 0xdc00 && low <= 0xdfff);
                unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
            } else {
                FUZZ_CHECK(unit < 0xdc00 || unit > 0xdfff);
            }
            AppendUtf8(out, static_cast<unsigned>(unit));
        }
    }

    bool AtEnd() const { return _at == _text.size(); }

private:
    char32_t Hex4()
    {
        FUZZ_CHECK(_at + 4 <= _text.size());
        char32_t value = 0;
        for (int d = 0; d < 4; ++d) {
            const int v = HexValue(_text[_at++]);
            FUZZ_CHECK(v >= 0); // the sink writes lower-case hex digits
            value = value * 16 + static_cast<char32_t>(v);
        }
        return value;
    }

    const std::string& _text;
    std::size_t _at = 0;
};

// The capture sink and the JSON Lines sink (on a memory file), registered
// once beside the standard error sink.
struct Sinks {
    Sinks() : jsonFile(memfd_create("json", 0)), json(jsonFile)
    {
        FUZZ_CHECK(jsonFile >= 0);
        LqDiagnosticMgr::GetInstance().AddSink(&capture);
        LqDiagnosticMgr::GetInstance().AddSink(&json);
    }

    // Empties both for the next input.
    void Reset()
    {
        capture.Clear();
        FUZZ_CHECK(ftruncate(jsonFile, 0) == 0 && lseek(jsonFile, 0, SEEK_SET) == 0);
    }

    std::string JsonText() const
    {
        std::string text;
        char buffer[65536];
        ssize_t n;
        off_t offset = 0;
        while ((n = pread(jsonFile, buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return text;
    }

    LqCaptureSink capture;
    const int jsonFile;
    LqJsonLinesSink json;
};

// What every sink must have received.
struct Posted {
    std::string file;
    std::string function; // as reports name it: the signature without a plain name
    std::uint64_t line;
    std::string message;
};

void CheckCapture(const LqCaptureSink& capture, const Posted& posted)
{
    FUZZ_CHECK(capture.GetCount() == 1);
    const LqDiagnostic& report = capture.Get(0);
    FUZZ_CHECK(report.GetKind() == LqDiagnostic::Kind::Warning);
    FUZZ_CHECK(report.GetErrorSerial() == LqDiagnostic::NoErrorSerial);
    FUZZ_CHECK(report.GetFile() == posted.file);
    FUZZ_CHECK(report.GetFunction() == posted.function);
    FUZZ_CHECK(report.GetLine() == posted.line);
    FUZZ_CHECK(std::string(report.GetCondition()).empty());
    FUZZ_CHECK(report.GetMessage() == posted.message);
    FUZZ_CHECK(report.GetThreadId() == std::this_thread::get_id());
}

void CheckJson(const std::string& text, const Posted& posted)
{
    FUZZ_CHECK(!text.empty() && text.back() == '\n');
    const std::string line = text.substr(0, text.size() - 1);
    JsonLine json(line);
    json.Expect("{\"kind\":\"warning\",\"serial\":null,\"file\":");
    FUZZ_CHECK(json.String() == ReplaceIllFormed(posted.file));
    json.Expect(",\"line\":");
    FUZZ_CHECK(json.Number() == posted.line);
    json.Expect(",\"function\":");
    FUZZ_CHECK(json.String() == ReplaceIllFormed(posted.function));
    json.Expect(",\"condition\":null,\"message\":");
    FUZZ_CHECK(json.String() == ReplaceIllFormed(posted.message));
    json.Expect("}");
    FUZZ_CHECK(json.AtEnd());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::uint8_t mode = input.Byte();
    const std::string file = input.Bytes(MaxNameSize);
    const std::string function = input.Bytes(MaxNameSize);
    const std::uint64_t lineNumber = input.Byte() * 997u;
    std::string message = input.Rest();
    if (mode == 0xff && !message.empty() && LargeMessages()) {
        // A message of a megabyte or more, of the input's bytes.
        while (message.size() < LargeMessageSize) {
            message += message;
        }
    }

    // Names are C strings: they end at a NUL.
    const std::string fileText(file.c_str());
    const std::string functionText(function.c_str());
    const char* const signature = "int LLVMFuzzerTestOneInput(const uint8_t *, size_t)";
    const LqCallContext context{fileText.c_str(), functionText.c_str(), lineNumber, signature,
                                false};

    static Sinks sinks;
    sinks.Reset();
    std::string posted; // the message as the report must carry it
    Capture capture;
    switch (mode % 3) {
    case 0:
        posted = message;
        LqDiagnosticMgr::GetInstance().PostWarning(context, message);
        break;
    case 1:
        posted = message.c_str();
        Lq_PostWarningHelper(context, "%s", message.c_str());
        break;
    default: {
        // A NUL from %c inside a formatted message, and text after it.
        const std::string before(message.c_str());
        const std::string after(
            message.size() > before.size() + 1 ? message.c_str() + before.size() + 1 : "");
        posted = before + '\0' + after;
        Lq_PostWarningHelper(context, "%s%c%s", before.c_str(), 0, after.c_str());
        break;
    }
    }
    const std::string out = capture.Finish();

    FUZZ_CHECK(!out.empty() && out.back() == '\n');
    const std::string line = out.substr(0, out.size() - 1);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    CheckVisible(line);

    // Without a plain name the report names the function by its signature.
    const Posted expected{fileText, functionText.empty() ? std::string(signature) : functionText,
                          lineNumber, posted};
    FUZZ_CHECK(Unescape(line) == expected.file + ":" + std::to_string(lineNumber) +
                                     ": warning: " + posted + " (in " + expected.function + ")");
    CheckCapture(sinks.capture, expected);
    CheckJson(sinks.JsonText(), expected);
    return 0;
}
