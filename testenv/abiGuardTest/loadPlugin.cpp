// Loads the mismatched plugin (plugin.cpp, linked without -z defs) with
// lazy binding, and checks that dlopen refuses it, naming the guard symbol of
// the plugin's settings; then does what every consumer does. Prints
// "consumer OK" when all of it worked.

#include "foundation/diagnostic.h"
#include "foundation/token.h"
#include "imaging/vx/instancer.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main()
{
    void* const plugin = dlopen(PLUGIN, RTLD_LAZY | RTLD_LOCAL);
    const char* const error = plugin ? nullptr : dlerror();
    const bool refused = error && std::strstr(error, GUARD_SYMBOL);
    if (!refused) {
        std::fprintf(stderr, "dlopen %s: %s\n", PLUGIN, plugin ? "loaded" : error);
    }

    const LqToken t("x");
    const bool ok =
        refused && t == LqToken("x") && VxInstancer::GetBuiltinPrimvarNames().size() == 4;

    LQ_WARN("consumer %d", 1);

    std::puts(ok ? "consumer OK" : "consumer FAILED");
    return ok ? 0 : 1;
}
