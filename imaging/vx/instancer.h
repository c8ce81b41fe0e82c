/// @file
/// VxInstancer: the rendering library's instancer.
///
/// An instancer draws many copies of its prototypes, placing each copy by
/// per-instance primvars. This header holds what clients ask of instancers as
/// a class: which primvar names the instancer handles itself.

#ifndef VX_INSTANCER_H
#define VX_INSTANCER_H

#include "imaging/vx/api.h"

#include "foundation/token.h"

#include <vector>

/// The instancer.
class VxInstancer {
public:
    /// The primvar names that every instancer handles itself, in a fixed
    /// order. Built once, thread-safely; valid for the rest of the process.
    VX_API static const std::vector<LqToken>& GetBuiltinPrimvarNames();
};

#endif // VX_INSTANCER_H
