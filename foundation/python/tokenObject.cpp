#define PY_SSIZE_T_CLEAN
#include "foundation/python/tokenObject.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace {

// The instance layout: one handle, and the text once asked for.
struct TokenObject {
    PyObject base; // PyObject_HEAD
    LqToken token;
    PyObject* text; // a str, or null until str() is first asked
};

PyTypeObject* tokenType = nullptr;

TokenObject* AsTokenObject(PyObject* object)
{
    return reinterpret_cast<TokenObject*>(object);
}

bool IsToken(PyObject* object)
{
    return Py_TYPE(object) == tokenType;
}

// The three low bits of a handle are its tag bits (token.h): they are zero
// on a handle that holds no counted reference. A fresh handle from the
// registry and a copy of any handle have them set exactly when the record is
// counted, since a copy clears them when it finds the record immortal.
bool HoldsNoCount(const LqToken& token)
{
    static_assert(sizeof(LqToken) == sizeof(std::uintptr_t), "a token is one word");
    std::uintptr_t word = 0;
    std::memcpy(&word, static_cast<const void*>(&token), sizeof word);
    return (word & std::uintptr_t{7}) == 0;
}

// The object of every immortal record met so far (the empty token's
// included), by token. Never destroyed: the records outlive the interpreter,
// and so may the objects' last uses.
std::unordered_map<LqToken, PyObject*>& ImmortalObjects()
{
    static auto* const objects = new std::unordered_map<LqToken, PyObject*>;
    return *objects;
}

PyObject* NewTokenObject(LqToken&& token)
{
    PyObject* const object = tokenType->tp_alloc(tokenType, 0);
    if (!object) {
        return nullptr;
    }
    TokenObject* const self = AsTokenObject(object);
    ::new (static_cast<void*>(&self->token)) LqToken(std::move(token));
    self->text = nullptr;
    return object;
}

// A new reference to the object of token, which holds no count when
// HoldsNoCount says so.
PyObject* FromHandle(LqToken&& token)
{
    if (!HoldsNoCount(token)) {
        return NewTokenObject(std::move(token));
    }
    std::unordered_map<LqToken, PyObject*>& objects = ImmortalObjects();
    const auto found = objects.find(token);
    if (found != objects.end()) {
        Py_INCREF(found->second);
        return found->second;
    }
    PyObject* const object = NewTokenObject(LqToken(token));
    if (!object) {
        return nullptr;
    }
    try {
        objects.emplace(std::move(token), object); // the table's reference
    } catch (const std::bad_alloc&) {
        Py_DECREF(object);
        return PyErr_NoMemory();
    }
    Py_INCREF(object);
    return object;
}

// The bytes of a text argument (str or bytes); holder keeps them alive.
bool TextOf(PyObject* argument, std::string_view& text, PyObject*& holder)
{
    if (PyUnicode_Check(argument)) {
        Py_ssize_t size = 0;
        if (const char* const data = PyUnicode_AsUTF8AndSize(argument, &size)) {
            text = std::string_view(data, static_cast<std::size_t>(size));
            return true;
        }
        // Lone surrogates: the bytes that "surrogateescape" decoded to them.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            return false;
        }
        PyErr_Clear();
        holder = PyUnicode_AsEncodedString(argument, "utf-8", "surrogateescape");
        if (!holder) {
            return false;
        }
        argument = holder;
    }
    if (PyBytes_Check(argument)) {
        text = std::string_view(PyBytes_AS_STRING(argument),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(argument)));
        return true;
    }
    PyErr_Format(PyExc_TypeError, "a token's text is str or bytes, not %.100s",
                 Py_TYPE(argument)->tp_name);
    return false;
}

PyObject* DecodeText(const char* data, std::size_t size)
{
    return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogateescape");
}

// Exceptions of the registry as Python's.
PyObject* RaiseFromCurrentException()
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

PyObject* MakeToken(PyObject* argument, bool immortal)
{
    if (!argument || argument == Py_None) {
        return FromHandle(LqToken());
    }
    if (IsToken(argument) && (!immortal || HoldsNoCount(LqToken(AsTokenObject(argument)->token)))) {
        Py_INCREF(argument);
        return argument;
    }
    std::string_view text;
    PyObject* holder = nullptr;
    if (IsToken(argument)) {
        text = AsTokenObject(argument)->token.GetString();
    } else if (!TextOf(argument, text, holder)) {
        return nullptr;
    }
    PyObject* result = nullptr;
    try {
        result = FromHandle(immortal ? LqToken(text, LqToken::Immortal) : LqToken(text));
    } catch (...) {
        result = RaiseFromCurrentException();
    }
    Py_XDECREF(holder);
    return result;
}

PyObject* TokenVectorcall(PyObject* /*type*/, PyObject* const* args, std::size_t nargsf,
                          PyObject* kwnames)
{
    const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    if (count > 1) {
        PyErr_Format(PyExc_TypeError, "Token() takes at most 1 positional argument (%zd given)",
                     count);
        return nullptr;
    }
    bool immortal = false;
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* const name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(name, "immortal") != 0) {
            PyErr_Format(PyExc_TypeError, "Token() got an unexpected keyword argument '%U'", name);
            return nullptr;
        }
        const int value = PyObject_IsTrue(args[count + i]);
        if (value < 0) {
            return nullptr;
        }
        immortal = value != 0;
    }
    return MakeToken(count == 1 ? args[0] : nullptr, immortal);
}

PyObject* TokenNew(PyTypeObject* /*type*/, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"text", "immortal", nullptr};
    PyObject* text = nullptr;
    int immortal = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$p:Token", const_cast<char**>(keywords),
                                     &text, &immortal)) {
        return nullptr;
    }
    return MakeToken(text, immortal != 0);
}

void TokenDealloc(PyObject* object)
{
    TokenObject* const self = AsTokenObject(object);
    PyTypeObject* const type = Py_TYPE(object);
    Py_CLEAR(self->text);
    // A counted record's last release may take its shard's lock, which no
    // thread holds while it waits for Python.
    self->token.~LqToken();
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject* TokenStr(PyObject* object)
{
    TokenObject* const self = AsTokenObject(object);
    if (!self->text) {
        const std::string& text = self->token.GetString();
        self->text = DecodeText(text.data(), text.size());
        if (!self->text) {
            return nullptr;
        }
    }
    Py_INCREF(self->text);
    return self->text;
}

PyObject* TokenRepr(PyObject* object)
{
    PyObject* const text = TokenStr(object);
    if (!text) {
        return nullptr;
    }
    PyObject* const repr = PyUnicode_FromFormat("Token(%R)", text);
    Py_DECREF(text);
    return repr;
}

Py_hash_t TokenHash(PyObject* object)
{
    // The record's address: rotated so that the bits its alignment leaves
    // zero do not crowd a dict's first probes, as CPython does for objects.
    const std::size_t hash = AsTokenObject(object)->token.Hash();
    const std::size_t rotated = (hash >> 4) | (hash << (8 * sizeof hash - 4));
    const auto result = static_cast<Py_hash_t>(rotated);
    return result == -1 ? -2 : result;
}

PyObject* TokenRichCompare(PyObject* left, PyObject* right, int op)
{
    if ((op != Py_EQ && op != Py_NE) || !IsToken(left) || !IsToken(right)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const bool same = AsTokenObject(left)->token == AsTokenObject(right)->token;
    if (same == (op == Py_EQ)) {
        Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
}

int TokenBool(PyObject* object)
{
    return AsTokenObject(object)->token.IsEmpty() ? 0 : 1;
}

PyObject* TokenGetString(PyObject* object, PyObject* /*unused*/)
{
    return TokenStr(object);
}

PyObject* TokenGetText(PyObject* object, PyObject* /*unused*/)
{
    // As C++'s GetText(), a C string: the text up to its first NUL.
    const char* const text = AsTokenObject(object)->token.GetText();
    return DecodeText(text, std::strlen(text));
}

PyObject* TokenBytes(PyObject* object, PyObject* /*unused*/)
{
    const std::string& text = AsTokenObject(object)->token.GetString();
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* TokenIsEmpty(PyObject* object, PyObject* /*unused*/)
{
    return PyBool_FromLong(AsTokenObject(object)->token.IsEmpty() ? 1 : 0);
}

PyObject* TokenHashMethod(PyObject* object, PyObject* /*unused*/)
{
    return PyLong_FromSsize_t(TokenHash(object));
}

PyObject* TokenFind(PyObject* /*type*/, PyObject* argument)
{
    std::string_view text;
    PyObject* holder = nullptr;
    if (IsToken(argument)) {
        Py_INCREF(argument);
        return argument;
    }
    if (!TextOf(argument, text, holder)) {
        return nullptr;
    }
    PyObject* const result = FromHandle(LqToken::Find(text));
    Py_XDECREF(holder);
    return result;
}

PyObject* TokenGetRegistrySize(PyObject* /*type*/, PyObject* /*unused*/)
{
    return PyLong_FromSize_t(LqToken::GetRegistrySize());
}

PyObject* TokenGetRegistryStatistics(PyObject* /*type*/, PyObject* /*unused*/)
{
    // The scan looks at every record under the shards' locks, which no
    // holder keeps while it waits for the interpreter: other threads run.
    PyThreadState* const released = PyEval_SaveThread();
    const LqTokenRegistryStatistics statistics = LqToken::GetRegistryStatistics();
    PyEval_RestoreThread(released);
    const struct {
        const char* key;
        std::size_t value;
    } fields[] = {
        {"records", statistics.records},         {"immortalRecords", statistics.immortalRecords},
        {"deadRecords", statistics.deadRecords}, {"recordBytes", statistics.recordBytes},
        {"slabBytes", statistics.slabBytes},     {"textBytes", statistics.textBytes},
        {"indexBytes", statistics.indexBytes},   {"retiredBytes", statistics.retiredBytes},
    };
    PyObject* const result = PyDict_New();
    if (!result) {
        return nullptr;
    }
    for (const auto& field : fields) {
        PyObject* const value = PyLong_FromSize_t(field.value);
        if (!value || PyDict_SetItemString(result, field.key, value) != 0) {
            Py_XDECREF(value);
            Py_DECREF(result);
            return nullptr;
        }
        Py_DECREF(value);
    }
    return result;
}

PyObject* TokenReduce(PyObject* object, PyObject* /*unused*/)
{
    PyObject* const text = TokenBytes(object, nullptr);
    if (!text) {
        return nullptr;
    }
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(tokenType), text);
}

PyObject* TokenSelf(PyObject* object, PyObject* /*unused*/)
{
    Py_INCREF(object);
    return object;
}

PyMethodDef tokenMethods[] = {
    {"GetString", TokenGetString, METH_NOARGS,
     "GetString() -> str\n--\n\nThe whole text, as str(token): NUL and invalid UTF-8 included "
     "(invalid bytes as lone surrogates, by \"surrogateescape\")."},
    {"GetText", TokenGetText, METH_NOARGS,
     "GetText() -> str\n--\n\nThe text as C++'s GetText() reads it: up to its first NUL."},
    {"IsEmpty", TokenIsEmpty, METH_NOARGS,
     "IsEmpty() -> bool\n--\n\nTrue for the empty token, Token()."},
    {"Hash", TokenHashMethod, METH_NOARGS,
     "Hash() -> int\n--\n\nThe token's hash, hash(token): of its record's identity."},
    {"Find", TokenFind, METH_O | METH_STATIC,
     "Find(text) -> Token\n--\n\nThe token of text (str or bytes) if the registry holds a "
     "record of it, else the empty token; never creates a record."},
    {"GetRegistrySize", TokenGetRegistrySize, METH_NOARGS | METH_STATIC,
     "GetRegistrySize() -> int\n--\n\nThe number of records the registry holds, immortal ones "
     "and counted ones not yet reclaimed included."},
    {"GetRegistryStatistics", TokenGetRegistryStatistics, METH_NOARGS | METH_STATIC,
     "GetRegistryStatistics() -> dict\n--\n\nWhat the registry holds and the heap it takes, "
     "as C++'s LqTokenRegistryStatistics: records, immortalRecords, deadRecords, recordBytes, "
     "slabBytes, textBytes, indexBytes and retiredBytes. Looks at every record."},
    {"__bytes__", TokenBytes, METH_NOARGS, "The text's exact bytes."},
    {"__reduce__", TokenReduce, METH_NOARGS, "Pickled as its text."},
    {"__copy__", TokenSelf, METH_NOARGS, "Tokens are immutable: the token itself."},
    {"__deepcopy__", TokenSelf, METH_O, "Tokens are immutable: the token itself."},
    {nullptr, nullptr, 0, nullptr},
};

const char tokenDoc[] =
    "Token(text='', *, immortal=False)\n--\n\n"
    "A handle on an interned text (LqToken), compared by identity.\n\n"
    "text is str (encoded as UTF-8 with \"surrogateescape\") or bytes (taken as\n"
    "they are); str(token) gives it back, bytes(token) its exact bytes. Two tokens\n"
    "are equal exactly when they refer to the same record of the registry, and\n"
    "hash() follows the record, so tokens are dict keys and set members. A token\n"
    "never equals a str, not even its own text.\n\n"
    "A counted token keeps its record alive while the object lives. With\n"
    "immortal=True the record is never destroyed; an immortal record has one\n"
    "object for the whole process, so Token(s, immortal=True) is Token(s), and its\n"
    "str is made once: str(token) is str(token).";

} // namespace

int LqPy_AddTokenType(PyObject* module)
{
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(TokenDealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(TokenRepr)},
        {Py_tp_str, reinterpret_cast<void*>(TokenStr)},
        {Py_tp_hash, reinterpret_cast<void*>(TokenHash)},
        {Py_tp_richcompare, reinterpret_cast<void*>(TokenRichCompare)},
        {Py_tp_methods, tokenMethods},
        {Py_tp_new, reinterpret_cast<void*>(TokenNew)},
        {Py_tp_doc, const_cast<char*>(tokenDoc)},
        {Py_nb_bool, reinterpret_cast<void*>(TokenBool)},
        {0, nullptr},
    };
    PyType_Spec tokenTypeSpec = {"lqtoolkit.foundation.Token", sizeof(TokenObject), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    PyObject* const type = PyType_FromSpec(&tokenTypeSpec);
    if (!type) {
        return -1;
    }
    tokenType = reinterpret_cast<PyTypeObject*>(type);
    // Called as Token(...), the type takes the fast way in, without a tuple.
    tokenType->tp_vectorcall = TokenVectorcall;
    // The module's reference; tokenType borrows one that lives as long.
    if (PyModule_AddObject(module, "Token", type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    Py_INCREF(type);
    return 0;
}

PyObject* LqPy_TokenFromLqToken(const LqToken& token)
{
    // The copy's tag bits tell whether the record is counted now.
    return FromHandle(LqToken(token));
}

int LqPy_TokenAsLqToken(PyObject* object, LqToken* token)
{
    if (!tokenType || !IsToken(object)) {
        return 0;
    }
    *token = AsTokenObject(object)->token;
    return 1;
}
