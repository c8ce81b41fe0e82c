// Fuzzes reports with arbitrary bytes in the message, the file name and the
// function name, posted through the manager directly (bytes with their
// length, NUL included) and through the printf-style helpers. Each report
// is captured from the standard error descriptor and must be:
// - one line, ending in its newline;
// - free of raw control bytes, invalid UTF-8 and the invisible code points
//   that the escaping covers (controls, separators, format characters);
// - read back, by undoing the escaping, as exactly the report that was
//   posted: nothing dropped, nothing added, 1 MB messages whole (with
//   LQ_FUZZ_LARGE_MESSAGES set, see below).

#include "foundation/testenv/fuzzing/fuzzInput.h"

#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/reportEscaping.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

    std::string expected = fileText + ":" + std::to_string(lineNumber) + ": warning: " + posted;
    // Without a plain name the report names the function by its signature.
    expected += " (in " + (functionText.empty() ? std::string(signature) : functionText) + ")";
    FUZZ_CHECK(Unescape(line) == expected);
    return 0;
}
