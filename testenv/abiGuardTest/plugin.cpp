// A plugin of a host that uses the libraries: built with another standard
// library ABI than they were, it must never be loaded (see loadPlugin.cpp).

#include "foundation/token.h"
#include "imaging/vx/instancer.h"

extern "C" __attribute__((visibility("default"))) int PluginNameCount()
{
    return static_cast<int>(VxInstancer::GetBuiltinPrimvarNames().size());
}
