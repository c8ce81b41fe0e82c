// A module that testLqDiagnosticLimitModule loads and unloads: one limited
// site, in code that goes away with the module.

#include "foundation/diagnostic.h"

// Posts `posts` times through the module's FIRST_N(1) site.
extern "C" __attribute__((visibility("default"))) void LqTestPostFromModule(int posts)
{
    for (int i = 0; i < posts; ++i) {
        LQ_WARN_FIRST_N(1, "from the module %d", i);
    }
}
