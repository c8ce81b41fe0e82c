// LqToken's entry points into the token registry (tokenRegistry.h).

#include "foundation/token.h"

#include "foundation/internal/tokenRegistry.h"
#include "foundation/neverDestroyed.h"

#include <ostream>

LqToken::LqToken(std::string_view text)
    : _word(Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/false))
{
}

LqToken::LqToken(const char* text)
    : _word(text ? Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/false) : 0)
{
}

LqToken::LqToken(std::string_view text, ImmortalTag)
    : _word(Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/true))
{
}

LqToken::LqToken(const char* text, ImmortalTag)
    : _word(text ? Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/true) : 0)
{
}

LqToken LqToken::Find(std::string_view text) noexcept
{
    return LqToken(Lq_TokenRegistry::GetInstance().Find(text), _WordTag{});
}

std::size_t LqToken::GetRegistrySize() noexcept
{
    return Lq_TokenRegistry::GetInstance().Size();
}

LqTokenRegistryStatistics LqToken::GetRegistryStatistics() noexcept
{
    return Lq_TokenRegistry::GetInstance().Statistics();
}

const std::string& LqToken::_GetEmptyString() noexcept
{
    // Never destroyed, so tokens released by late exit handlers still find it.
    static const LqNeverDestroyed<std::string> empty;
    return *empty;
}

void LqToken::_PossiblyDestroyRep() const noexcept
{
    Lq_TokenRegistry::GetInstance().PossiblyDestroy(_GetRep());
}

void LqToken::_MakeImmortal(_Rep* rep) noexcept
{
    // relaxed: the flag only ever goes from set to clear, and a handle that
    // still reads it set only counts on a record that is no longer destroyed
    // (its count is far from 0). No lock: the slow path and the sweep test the
    // flag under the shard's lock, and either outcome keeps the record.
    rep->_isCounted.store(0, std::memory_order_relaxed);
}

std::ostream& LqToken::_Write(std::ostream& os, const LqToken& token)
{
    return os << token.GetString();
}
