#include "imaging/vx/instancer.h"

#include "imaging/vx/tokens.h"

const std::vector<LqToken>& VxInstancer::GetBuiltinPrimvarNames()
{
    // Never destroyed, so callers in exit handlers still find it.
    static const std::vector<LqToken>* const names = new std::vector<LqToken>{
        VxInstancerTokens->translate,
        VxInstancerTokens->rotate,
        VxInstancerTokens->scale,
        VxInstancerTokens->instanceTransform,
    };
    return *names;
}
