// The program of every consumer test: what an outside project does first
// with the libraries. It interns a token and compares it, asks the rendering
// library for its builtin primvar names, and posts a warning through the
// foundation's diagnostics. It prints "consumer OK" when all of it worked.

#include "foundation/captureSink.h"
#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/token.h"
#include "imaging/vx/instancer.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__cpp_lib_source_location)
// C++20: a helper that reports at its caller's call site.
void WarnAtCaller(const char* text,
                  const LqCallContext& where = LqCallContext::FromSourceLocation())
{
    Lq_PostWarningHelper(where, "%s", text);
}

// The report names this file, the caller's line and the caller's function.
bool ReportsTheCallersCallSite()
{
    LqCaptureSink capture;
    LqDiagnosticMgr::GetInstance().AddSink(&capture);
    const unsigned line = __LINE__ + 1;
    WarnAtCaller("at the caller");
    LqDiagnosticMgr::GetInstance().RemoveSink(&capture);
    if (capture.GetCount() != 1) {
        return false;
    }
    const LqDiagnostic& report = capture.Get(0);
    const std::string file = report.GetFile();
    const std::string name = "consumer.cpp";
    return file.size() >= name.size() &&
           file.compare(file.size() - name.size(), name.size(), name) == 0 &&
           report.GetLine() == line &&
           std::strstr(report.GetFunction(), "ReportsTheCallersCallSite") != nullptr;
}
#endif

int main()
{
    const LqToken t("x");
    bool ok = t == LqToken("x") && t != LqToken("y") && std::strcmp(t.GetText(), "x") == 0;

    const std::vector<LqToken>& names = VxInstancer::GetBuiltinPrimvarNames();
    ok = ok && names.size() == 4 && names[0] == LqToken("translate");

    LQ_WARN("consumer %d", 1);
#if defined(__cpp_lib_source_location)
    ok = ok && ReportsTheCallersCallSite();
#endif

    std::puts(ok ? "consumer OK" : "consumer FAILED");
    return ok ? 0 : 1;
}
