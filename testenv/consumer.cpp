// The program of every consumer test: what an outside project does first
// with the libraries. It interns a token and compares it, asks the rendering
// library for its builtin primvar names, and posts a warning through the
// foundation's diagnostics. It prints "consumer OK" when all of it worked.

#include "foundation/diagnostic.h"
#include "foundation/token.h"
#include "imaging/vx/instancer.h"

#include <cstdio>
#include <cstring>
#include <vector>

int main()
{
    const LqToken t("x");
    bool ok = t == LqToken("x") && t != LqToken("y") && std::strcmp(t.GetText(), "x") == 0;

    const std::vector<LqToken>& names = VxInstancer::GetBuiltinPrimvarNames();
    ok = ok && names.size() == 4 && names[0] == LqToken("translate");

    LQ_WARN("consumer %d", 1);

    std::puts(ok ? "consumer OK" : "consumer FAILED");
    return ok ? 0 : 1;
}
