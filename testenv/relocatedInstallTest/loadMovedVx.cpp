// Loads the moved libvx with dlopen and checks that the loader took
// liblqFoundation from the moved tree too, then does what the other
// consumers do, through dlsym: asks for the builtin primvar names and posts
// a warning. Prints "consumer OK" when all of it worked.

#include "foundation/callContext.h"
#include "foundation/token.h"

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Itanium C++ ABI names of the functions called through dlsym.
constexpr char GetBuiltinPrimvarNamesSymbol[] = "_ZN11VxInstancer22GetBuiltinPrimvarNamesEv";
constexpr char PostWarningHelperSymbol[] = "_Z20Lq_PostWarningHelperRK13LqCallContextPKcz";

using GetBuiltinPrimvarNamesFunction = const std::vector<LqToken>& (*)();
using PostWarningHelperFunction = void (*)(const LqCallContext&, const char*, ...);

int Fail(const char* what, const char* detail)
{
    std::fprintf(stderr, "%s: %s\n", what, detail ? detail : "");
    std::puts("consumer FAILED");
    return 1;
}

} // namespace

int main()
{
    void* const vx = dlopen(VX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!vx) {
        return Fail("dlopen " VX_LIBRARY, dlerror());
    }
    // Lookups through the handle search libvx and then its dependencies.
    const auto getNames =
        reinterpret_cast<GetBuiltinPrimvarNamesFunction>(dlsym(vx, GetBuiltinPrimvarNamesSymbol));
    const auto postWarning =
        reinterpret_cast<PostWarningHelperFunction>(dlsym(vx, PostWarningHelperSymbol));
    if (!getNames || !postWarning) {
        return Fail("dlsym", dlerror());
    }

    // The foundation that was loaded must be the moved tree's.
    Dl_info info;
    char loaded[PATH_MAX];
    char expected[PATH_MAX];
    if (!dladdr(reinterpret_cast<void*>(postWarning), &info) || !realpath(info.dli_fname, loaded) ||
        !realpath(LQ_FOUNDATION_LIBRARY, expected)) {
        return Fail("cannot tell where liblqFoundation was loaded from", nullptr);
    }
    if (std::strcmp(loaded, expected) != 0) {
        return Fail("liblqFoundation was not loaded from the moved tree", loaded);
    }

    const std::vector<LqToken>& names = getNames();
    const bool ok = names.size() == 4 && std::strcmp(names[0].GetText(), "translate") == 0;

    postWarning(LQ_CALL_CONTEXT, "consumer %d", 1);

    std::puts(ok ? "consumer OK" : "consumer FAILED");
    return ok ? 0 : 1;
}
