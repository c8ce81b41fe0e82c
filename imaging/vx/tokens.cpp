#include "imaging/vx/tokens.h"

// Constant-initialised, so usable from any static initialiser.
LqStaticData<VxInstancerTokens_StaticTokenType> VxInstancerTokens;

// The set lives for the whole process: its tokens are immortal, so copies of
// them never touch a count.
VxInstancerTokens_StaticTokenType::VxInstancerTokens_StaticTokenType()
    : instancer("instancer", LqToken::Immortal), prototypes("prototypes", LqToken::Immortal),
      instanceIndices("instanceIndices", LqToken::Immortal),
      instanceIndexBase("instanceIndexBase", LqToken::Immortal),
      culledInstanceIndices("culledInstanceIndices", LqToken::Immortal),
      instancerTransform("instancerTransform", LqToken::Immortal),
      instancerTransformInverse("instancerTransformInverse", LqToken::Immortal),
      instanceTranslations("instanceTranslations", LqToken::Immortal),
      instanceRotations("instanceRotations", LqToken::Immortal),
      instanceScales("instanceScales", LqToken::Immortal),
      translate("translate", LqToken::Immortal), rotate("rotate", LqToken::Immortal),
      scale("scale", LqToken::Immortal), instanceTransform("instanceTransform", LqToken::Immortal),
      instanceTransforms("instanceTransforms", LqToken::Immortal),
      prototypeIndex("prototypeIndex", LqToken::Immortal)
{
}

VxInstancerTokens_StaticTokenType::~VxInstancerTokens_StaticTokenType() = default;
