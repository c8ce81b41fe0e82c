// The ABI guard's symbol of this build (see abiGuard.h).

#include "foundation/abiGuard.h"

const char LQ_ABI_GUARD_SYMBOL = 0;
