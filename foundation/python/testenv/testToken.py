"""lqtoolkit.foundation.Token: texts, identity, Find, immortal and counted
records."""

from __future__ import annotations

import copy
import gc
import itertools
import pickle
import sys

import pytest

from lqtoolkit.foundation import Token

_unique = itertools.count()


def Unique(prefix: str = "testToken") -> str:
    """A text that no other test interns."""
    return f"{prefix}-{next(_unique)}-{id(object())}"


# (what is passed, its exact bytes)
TEXTS = [
    ("translate", b"translate"),
    (b"translate", b"translate"),
    ("prim\u00e4r \u2028 \U0001f600", "prim\u00e4r \u2028 \U0001f600".encode()),
    ("nul\0inside", b"nul\0inside"),
    (b"\xff\xfe invalid \xc3", b"\xff\xfe invalid \xc3"),
    ("\udcff escaped", b"\xff escaped"),  # how "surrogateescape" reads the byte 0xff
    (b"\0", b"\0"),
]


@pytest.mark.parametrize("given, exact", TEXTS)
def test_texts_round_trip_byte_for_byte(given: str | bytes, exact: bytes) -> None:
    token = Token(given)
    assert bytes(token) == exact
    text = str(token)
    assert text.encode("utf-8", "surrogateescape") == exact
    assert token.GetString() == text
    # str and bytes of the same bytes are one token, and the text gives it back.
    assert Token(text) == token == Token(exact)
    assert repr(token) == f"Token({text!r})"


def test_get_text_stops_at_the_first_nul_as_in_cxx() -> None:
    token = Token(b"before\0after")
    assert token.GetText() == "before"
    assert token.GetString() == "before\0after"


def test_identity_equality_and_hash_agree() -> None:
    a, b = Unique(), Unique()
    tokens = [Token(a), Token(a.encode()), Token(b)]
    assert tokens[0] == tokens[1] and hash(tokens[0]) == hash(tokens[1])
    assert tokens[0] != tokens[2]
    assert tokens[0].Hash() == hash(tokens[0])
    # As keys and members: by identity of the record.
    table = {tokens[0]: "a"}
    assert table[tokens[1]] == "a" and tokens[2] not in table
    assert len({*tokens}) == 2


def test_a_token_never_equals_a_str() -> None:
    text = Unique()
    token = Token(text)
    assert token != text and text != token
    assert not (token == text)
    # hash and == agree: the str is another key.
    table = {token: 1, text: 2}
    assert len(table) == 2 and table[Token(text)] == 1
    assert token != 0 and token is not None


def test_the_empty_token() -> None:
    empties = [Token(), Token(""), Token(b""), Token(None)]
    for empty in empties:
        assert empty.IsEmpty() and not empty
        assert str(empty) == "" and bytes(empty) == b"" and empty.GetText() == ""
        assert empty is empties[0]  # one object, as for every immortal record
    assert Token("x") and not Token("x").IsEmpty()


def test_find_creates_nothing() -> None:
    absent = Unique("never")
    before = Token.GetRegistrySize()
    assert Token.Find(absent).IsEmpty()
    assert Token.Find(absent.encode()).IsEmpty()
    assert Token.GetRegistrySize() == before
    held = Token(absent)
    assert Token.Find(absent) == held
    assert Token.Find(held) is held


def test_an_object_holds_its_counted_record_alive() -> None:
    text = Unique()
    token = Token(text)
    size = Token.GetRegistrySize()
    gc.collect()
    assert Token.Find(text) == token
    del token
    # The last counted reference went with the object: the record is gone.
    assert Token.Find(text).IsEmpty()
    assert Token.GetRegistrySize() == size - 1


def test_registry_statistics_follow_the_records() -> None:
    before = Token.GetRegistryStatistics()
    assert before["records"] == Token.GetRegistrySize()
    immortal = Token(Unique(), immortal=True)
    with_immortal = Token.GetRegistryStatistics()
    assert with_immortal["records"] == before["records"] + 1
    assert with_immortal["immortalRecords"] == before["immortalRecords"] + 1
    long_text = Unique() + "x" * 100
    counted = Token(long_text)
    held = Token.GetRegistryStatistics()
    assert held["records"] == with_immortal["records"] + 1
    # The long text is a heap block of its length and terminator at least.
    assert held["textBytes"] >= with_immortal["textBytes"] + len(long_text) + 1
    del counted
    after = Token.GetRegistryStatistics()
    assert after["records"] == with_immortal["records"]
    assert after["textBytes"] == with_immortal["textBytes"]
    assert Token.Find(str(immortal)) is immortal


def test_an_immortal_record_has_one_object_and_one_str() -> None:
    text = Unique()
    token = Token(text, immortal=True)
    assert Token(text) is token and Token(text.encode(), immortal=True) is token
    assert Token.Find(text) is token
    assert str(token) is str(token) is token.GetString()
    # Nothing dies: the record outlives every handle Python had on it.
    del token
    gc.collect()
    assert not Token.Find(text).IsEmpty()


def test_a_counted_record_made_immortal_keeps_its_identity() -> None:
    text = Unique()
    counted = Token(text)
    immortal = Token(counted, immortal=True)
    assert immortal == counted and immortal is not counted
    assert Token(text) is immortal
    assert Token(immortal) is immortal and Token(counted) is counted
    del counted, immortal
    assert not Token.Find(text).IsEmpty()


def test_str_of_a_counted_token_is_kept_by_its_object() -> None:
    token = Token(Unique())
    first = str(token)
    assert str(token) is first
    # A new object of the same record makes its own.
    assert str(Token(first)) == first


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: Token(1), TypeError),
        (lambda: Token(bytearray(b"x")), TypeError),
        (lambda: Token("a", "b"), TypeError),
        (lambda: Token("a", mortal=True), TypeError),
        (lambda: Token("\ud800 not an escaped byte"), UnicodeEncodeError),
        (lambda: Token.Find(1.5), TypeError),
    ],
)
def test_wrong_arguments_raise(call, error) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(error):
        call()


def test_copies_and_pickles() -> None:
    token = Token(b"pickled \xff\0")
    assert copy.copy(token) is token and copy.deepcopy(token) is token
    assert pickle.loads(pickle.dumps(token)) == token


def test_the_type_is_final_and_immutable() -> None:
    with pytest.raises(TypeError):

        class Derived(Token):  # type: ignore[misc]
            pass

    with pytest.raises((TypeError, AttributeError)):
        Token("x").text = "y"  # type: ignore[attr-defined]
    assert Token.__module__ == "lqtoolkit.foundation"


def test_objects_are_released() -> None:
    # Reference counts through the runtime's own calls: a cached object gains
    # a reference per handle and loses it again.
    token = Token(Unique(), immortal=True)
    count = sys.getrefcount(token)
    same = [Token(str(token)) for _ in range(10)]
    assert sys.getrefcount(token) == count + 10
    del same
    assert sys.getrefcount(token) == count
