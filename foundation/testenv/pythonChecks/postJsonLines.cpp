// Posts the reports that checkJsonLines.py sends on standard input, with a
// JSON Lines sink on standard output as the only sink.
//
// Each report on input: a kind byte (0 warning, 1 error, 2 failed
// verification, 3 a limited site's warning that carries a count of 1, 4 and
// 5 the summary of a warning's or an error's limited site, with a count of
// (its index % 7) * 1000 + 1), then five byte strings, each a 4-byte
// little-endian length and its bytes: file, function, signature, condition,
// message. File, function, signature and condition are C strings (the
// script sends no NUL in them); a warning's or error's message is posted
// whole, NULs included; a limited warning's message is posted through "%s",
// and a summary's is its site's format, so theirs have no NUL either.

#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSite.h"
#include "foundation/jsonLinesSink.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// Reads a length-prefixed byte string from in at *at; false at the end.
bool ReadString(const std::string& in, std::size_t* at, std::string* out)
{
    if (in.size() - *at < 4) {
        return false;
    }
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
        length = (length << 8) | static_cast<unsigned char>(in[*at + static_cast<std::size_t>(i)]);
    }
    *at += 4;
    if (in.size() - *at < length) {
        return false;
    }
    out->assign(in, *at, length);
    *at += length;
    return true;
}

// A limited warning whose report carries a count of 1: an EVERY_N(2) site
// of this context, its first post delivered while the JSON Lines sink is
// away, its second suppressed, its third delivered to it.
void PostLimited(LqJsonLinesSink& json, const LqCallContext& context, const std::string& message)
{
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    Lq_DiagnosticSite site(context, Lq_DiagnosticSite::Kind::Warning,
                           Lq_DiagnosticSite::Form::EveryN, 2, "%s");
    mgr.RemoveSink(&json);
    for (int post = 0; post < 3; ++post) {
        if (post == 2) {
            mgr.AddSink(&json);
        }
        const Lq_DiagnosticSite::Turn turn = site.TakeEveryN<2>();
        if (turn.delivered) {
            Lq_PostLimitedHelper(site, turn.index, "%s", message.c_str());
        }
    }
}

// The summary of a FIRST_N(0) site of this context and format, of count
// suppressed posts.
void PostSummary(const LqCallContext& context, bool error, const std::string& format,
                 std::uint64_t count)
{
    Lq_DiagnosticSite site(
        context, error ? Lq_DiagnosticSite::Kind::Error : Lq_DiagnosticSite::Kind::Warning,
        Lq_DiagnosticSite::Form::FirstN, 0, format.c_str());
    for (std::uint64_t post = 0; post < count; ++post) {
        site.TakeFirstN<0>();
    }
    // A site of the program's own, which outlives neither the program nor
    // this call: registered by hand, and taken off again.
    site.Register(true);
    LqDiagnosticMgr::GetInstance().PostSuppressedCounts();
    site.Leave();
}

} // namespace

int main()
{
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::string in((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    LqJsonLinesSink json(1);
    mgr.AddSink(&json);
    mgr.RemoveSink(&mgr.GetStderrSink());
    std::size_t at = 0;
    int posted = 0;
    while (at < in.size()) {
        const unsigned kind = static_cast<unsigned char>(in[at++]);
        std::string file, function, signature, condition, message;
        if (!ReadString(in, &at, &file) || !ReadString(in, &at, &function) ||
            !ReadString(in, &at, &signature) || !ReadString(in, &at, &condition) ||
            !ReadString(in, &at, &message)) {
            std::fprintf(stderr, "postJsonLines: input cut short after %d reports\n", posted);
            return 2;
        }
        const LqCallContext context{file.c_str(), function.c_str(),
                                    1000u + static_cast<unsigned>(posted), signature.c_str(),
                                    false};
        if (kind == 0) {
            mgr.PostWarning(context, message);
        } else if (kind == 1) {
            mgr.PostError(context, message);
        } else if (kind == 2) {
            mgr.PostFailedVerification(context, condition.c_str(), message.c_str());
        } else if (kind == 3) {
            PostLimited(json, context, message);
        } else {
            PostSummary(context, kind == 5, message,
                        static_cast<std::uint64_t>(posted % 7) * 1000 + 1);
        }
        ++posted;
    }
    mgr.RemoveSink(&json);
    return 0;
}
