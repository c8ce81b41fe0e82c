#include "imaging/vx/instancer.h"

#include "imaging/vx/tokens.h"

#include "foundation/neverDestroyed.h"

const std::vector<LqToken>& VxInstancer::GetBuiltinPrimvarNames()
{
    // Never destroyed, so callers in exit handlers still find it.
    static const LqNeverDestroyed<std::vector<LqToken>> names(std::vector<LqToken>{
        VxInstancerTokens->translate,
        VxInstancerTokens->rotate,
        VxInstancerTokens->scale,
        VxInstancerTokens->instanceTransform,
    });
    return *names;
}
