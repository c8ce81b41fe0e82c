"""The rendering library of the toolkit: the instancer and its token set.

    from lqtoolkit.vx import Instancer, InstancerTokens

    names = Instancer.GetBuiltinPrimvarNames()   # [Token('translate'), ...]
    names[0] == InstancerTokens.translate        # identity, as in C++

Tokens are lqtoolkit.foundation.Token; the members of the token set keep
their C++ names.
"""

from __future__ import annotations

from .. import foundation as _foundationPackage  # noqa: F401  (the Token type comes first)
from ._vx import Instancer, InstancerTokens, InstancerTokensType

__all__ = ["Instancer", "InstancerTokens", "InstancerTokensType"]
