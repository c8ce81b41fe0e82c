"""lqtoolkit.vx's token set: every member of the C++ record, by its name, and
the builtin primvar names as tokens of that set."""

from __future__ import annotations

import os
import re

import pytest

from lqtoolkit.foundation import Token
from lqtoolkit.vx import Instancer, InstancerTokens, InstancerTokensType
from lqtoolkit.vx import _vx


def HeaderMembers() -> list[str]:
    """The record's members, in order, as imaging/vx/tokens.h declares them."""
    with open(os.environ["VX_TOKENS_HEADER"]) as header:
        text = header.read()
    record = text[text.index("struct VxInstancerTokens_StaticTokenType {"):]
    record = record[: record.index("\n};")]
    return re.findall(r"^\s+LqToken (\w+);", record, re.MULTILINE)


def test_every_member_is_bound_by_its_cxx_name() -> None:
    members = HeaderMembers()
    assert len(members) == 16
    assert list(_vx._instancerTokenMembers) == members
    for name in members:
        token = getattr(InstancerTokens, name)
        assert isinstance(token, Token)
        # The real set's texts are the members' names, interned as immortal
        # records: one object and one str each, whoever asks.
        assert str(token) == name
        assert token is getattr(InstancerTokens, name) is Token(name)
        assert str(token) is str(getattr(InstancerTokens, name))
    assert len({getattr(InstancerTokens, name) for name in members}) == 16


def test_the_builtin_names_are_members_11_to_14_by_identity() -> None:
    names = Instancer.GetBuiltinPrimvarNames()
    members = HeaderMembers()[10:14]
    assert names == [getattr(InstancerTokens, name) for name in members]
    assert all(n is getattr(InstancerTokens, m) for n, m in zip(names, members))
    # A new list each call, of the same objects.
    again = Instancer.GetBuiltinPrimvarNames()
    assert again is not names and again == names
    names.clear()
    assert len(Instancer.GetBuiltinPrimvarNames()) == 4


def test_the_set_is_read_only() -> None:
    with pytest.raises(AttributeError):
        InstancerTokens.translate = Token("x")  # type: ignore[misc]
    assert isinstance(InstancerTokens, InstancerTokensType)
