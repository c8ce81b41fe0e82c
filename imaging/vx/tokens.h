/// @file
/// The instancer token set: names of the primvars and relationships that
/// instancers read, interned once per process.
///
/// @code
///   const LqToken& name = VxInstancerTokens->instanceTranslations;
/// @endcode
///
/// The set is created on first access through the holder, from any thread,
/// and lives for the rest of the process.
///
/// By the holder's rule (foundation/staticData.h) the record's size and
/// layout are part of libvx's binary interface: programs allocate the record
/// and read its members at the offsets they were compiled with. A new member,
/// even at the end, needs a new SONAME; the ABI check (.ci/abi) fails on one.

#ifndef VX_TOKENS_H
#define VX_TOKENS_H

#include "imaging/vx/api.h"

#include "foundation/staticData.h"
#include "foundation/token.h"

#include <cstddef>

/// The instancer token set's record; every member is one token word.
struct VxInstancerTokens_StaticTokenType {
    /// Interns the set's texts as immortal tokens.
    VX_API VxInstancerTokens_StaticTokenType();
    VX_API ~VxInstancerTokens_StaticTokenType();

    VxInstancerTokens_StaticTokenType(const VxInstancerTokens_StaticTokenType&) = delete;
    VxInstancerTokens_StaticTokenType& operator=(const VxInstancerTokens_StaticTokenType&) = delete;

    /// Instancing relationships and indexing.
    /// @{
    LqToken instancer;
    LqToken prototypes;
    LqToken instanceIndices;
    LqToken instanceIndexBase;
    LqToken culledInstanceIndices;
    LqToken instancerTransform;
    LqToken instancerTransformInverse;
    /// @}

    /// Primvars of the current instance transform scheme.
    /// @{
    LqToken instanceTranslations;
    LqToken instanceRotations;
    LqToken instanceScales;
    /// @}

    /// The deprecated primvar names, still read for older assets.
    /// @{
    LqToken translate;
    LqToken rotate;
    LqToken scale;
    LqToken instanceTransform;
    /// @}

    /// The record's 15th and 16th words, after the deprecated names.
    /// @{
    LqToken instanceTransforms;
    LqToken prototypeIndex;
    /// @}
};

// The deprecated names are the record's 11th to 14th words, in this order.
static_assert(offsetof(VxInstancerTokens_StaticTokenType, translate) == 10 * sizeof(LqToken));
static_assert(offsetof(VxInstancerTokens_StaticTokenType, rotate) == 11 * sizeof(LqToken));
static_assert(offsetof(VxInstancerTokens_StaticTokenType, scale) == 12 * sizeof(LqToken));
static_assert(offsetof(VxInstancerTokens_StaticTokenType, instanceTransform) ==
              13 * sizeof(LqToken));

/// The holder of the instancer token set.
extern VX_API LqStaticData<VxInstancerTokens_StaticTokenType> VxInstancerTokens;

#endif // VX_TOKENS_H
