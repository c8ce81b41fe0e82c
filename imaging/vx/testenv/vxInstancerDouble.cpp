// A test double of the rendering library for the check program's scenarios.
//
// Built once per scenario with VX_DOUBLE_SCENARIO naming one of the Scenario
// values below; each build defines the same interface as the real library
// (the token set's holder and record, and the instancer's builtin names) and
// misbehaves in that scenario's way. Never installed.

#include "imaging/vx/instancer.h"
#include "imaging/vx/tokens.h"

#include "foundation/diagnostic.h"

#include <stdexcept>

namespace {

enum class Scenario {
    Match,             // the right four names
    Empty,             // no names
    Five,              // the right four, then one more
    Swapped,           // the second and third swapped
    FourthWrong,       // another member of the set in the fourth place
    EmptyToken,        // the empty token in the second place
    ErrorPosted,       // the right four, but an error is posted
    WrongAndError,     // the second and third swapped, and an error posted
    ConstructorThrows, // the token set cannot be built
};

constexpr Scenario scenario = Scenario::VX_DOUBLE_SCENARIO;

std::vector<LqToken> MakeNames()
{
    const VxInstancerTokens_StaticTokenType& tokens = *VxInstancerTokens;
    switch (scenario) {
    case Scenario::Empty:
        return {};
    case Scenario::Five:
        return {tokens.translate, tokens.rotate, tokens.scale, tokens.instanceTransform,
                tokens.instancer};
    case Scenario::Swapped:
    case Scenario::WrongAndError:
        return {tokens.translate, tokens.scale, tokens.rotate, tokens.instanceTransform};
    case Scenario::FourthWrong:
        return {tokens.translate, tokens.rotate, tokens.scale, tokens.instancer};
    case Scenario::EmptyToken:
        return {tokens.translate, LqToken(), tokens.scale, tokens.instanceTransform};
    case Scenario::Match:
    case Scenario::ErrorPosted:
    case Scenario::ConstructorThrows:
        break;
    }
    return {tokens.translate, tokens.rotate, tokens.scale, tokens.instanceTransform};
}

} // namespace

LqStaticData<VxInstancerTokens_StaticTokenType> VxInstancerTokens;

// Counted tokens, unlike the real set's, so that the program's copies and
// releases go through the counts.
VxInstancerTokens_StaticTokenType::VxInstancerTokens_StaticTokenType()
    : instancer("instancer"), translate("translate"), rotate("rotate"), scale("scale"),
      instanceTransform("instanceTransform")
{
    if (scenario == Scenario::ConstructorThrows) {
        throw std::runtime_error("instancer token set unavailable");
    }
}

VxInstancerTokens_StaticTokenType::~VxInstancerTokens_StaticTokenType() = default;

const std::vector<LqToken>& VxInstancer::GetBuiltinPrimvarNames()
{
    static const std::vector<LqToken>* const names = new std::vector<LqToken>(MakeNames());
    if (scenario == Scenario::ErrorPosted || scenario == Scenario::WrongAndError) {
        LQ_ERROR("builtin primvar names of %s are incomplete", "the test double");
    }
    return *names;
}
