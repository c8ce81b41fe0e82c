// lqtoolkit.vx._vx: the rendering library's bindings, re-exported by the
// package lqtoolkit.vx. Tokens are lqtoolkit.foundation's (through its C API).

#include <Python.h>

#include "foundation/python/lqPythonApi.h"

#include "imaging/vx/instancer.h"
#include "imaging/vx/tokens.h"

#include "foundation/token.h"

#include <pybind11/pybind11.h>

#include <vector>

namespace py = pybind11;

namespace {

// The token set's members, by their C++ names, in the record's order.
#define VX_PY_INSTANCER_TOKENS(X) \
    X(instancer) \
    X(prototypes) \
    X(instanceIndices) \
    X(instanceIndexBase) \
    X(culledInstanceIndices) \
    X(instancerTransform) \
    X(instancerTransformInverse) \
    X(instanceTranslations) \
    X(instanceRotations) \
    X(instanceScales) \
    X(translate) \
    X(rotate) \
    X(scale) \
    X(instanceTransform) \
    X(instanceTransforms) \
    X(prototypeIndex)

// The holder VxInstancerTokens, as one Python object with a read-only
// attribute per member.
struct InstancerTokensHolder {};

// The set, created on first access. Its creation may post, wait or throw,
// so it runs as a call: without the interpreter's lock, the reports it posts
// handed to logging before it returns.
const VxInstancerTokens_StaticTokenType& TokenSet()
{
    if (VxInstancerTokens.IsInitialized()) {
        return *VxInstancerTokens;
    }
    return *LqPy_CallReleasingGil([] { return VxInstancerTokens.Get(); });
}

py::list ToList(const std::vector<LqToken>& tokens)
{
    py::list result(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        result[i] = py::cast(tokens[i]);
    }
    return result;
}

} // namespace

PYBIND11_MODULE(_vx, module)
{
    module.doc() = "The rendering library's bindings; use them through lqtoolkit.vx.";
    LqPy_ImportApi();

    py::class_<InstancerTokensHolder> holder(
        module, "InstancerTokensType",
        "The instancer token set (VxInstancerTokens): one attribute per member of\n"
        "VxInstancerTokens_StaticTokenType, by its C++ name, each an immortal Token.\n"
        "The set is created on first access and lives for the rest of the process;\n"
        "each member is the same Token object every time.");
#define VX_PY_MEMBER(name) \
    holder.def_property_readonly( \
        #name, [](const InstancerTokensHolder&) { return TokenSet().name; }, \
        "VxInstancerTokens->" #name);
    VX_PY_INSTANCER_TOKENS(VX_PY_MEMBER)
#undef VX_PY_MEMBER
    module.attr("InstancerTokens") = py::cast(InstancerTokensHolder());

    py::list members;
#define VX_PY_NAME(name) members.append(#name);
    VX_PY_INSTANCER_TOKENS(VX_PY_NAME)
#undef VX_PY_NAME
    module.attr("_instancerTokenMembers") = py::tuple(members);

    py::class_<VxInstancer>(module, "Instancer", "The instancer (VxInstancer).")
        .def_static(
            "GetBuiltinPrimvarNames",
            [] {
                // The library may post (or wait) while it builds the list.
                const std::vector<LqToken>* const tokens =
                    LqPy_CallReleasingGil([] { return &VxInstancer::GetBuiltinPrimvarNames(); });
                return ToList(*tokens);
            },
            "GetBuiltinPrimvarNames() -> list[Token]\n\n"
            "The primvar names that every instancer handles itself, in their fixed order: a\n"
            "new list of the library's tokens each call.");
}
