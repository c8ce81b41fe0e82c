// The Python type lqtoolkit.foundation.Token: an LqToken as a Python object.
//
// Written against the C API rather than through pybind11, so that hashing,
// comparison and str() are single slot calls, as fast as a str's own.
//
// Every object holds one LqToken for its whole life: a counted reference for
// a counted record, none for an immortal one. An immortal record has one
// Python object for the rest of the process, kept in a table beside the
// registry (the record never dies, so neither does its object), and that
// object keeps the record's text as one str: converting a token set's names
// allocates nothing after the first time. Other objects keep their str once
// made, for their own life.
//
// Texts are bytes: a str is encoded as UTF-8 with "surrogateescape", and a
// text is decoded the same way, so every byte string, invalid UTF-8 and NUL
// included, round-trips through str; bytes() gives the exact bytes.
//
// All of it runs with the interpreter's lock held, which also guards the
// table. The registry's own locks are never held by a thread that waits for
// Python, so holding the interpreter's lock while taking one cannot deadlock.

#ifndef LQ_FOUNDATION_PYTHON_TOKEN_OBJECT_H
#define LQ_FOUNDATION_PYTHON_TOKEN_OBJECT_H

#include <Python.h>

#include "foundation/token.h"

// Creates the type and adds it to module as "Token"; -1 with an exception set
// on failure.
int LqPy_AddTokenType(PyObject* module);

// A new reference to the object of token; null with an exception set (out of
// memory).
PyObject* LqPy_TokenFromLqToken(const LqToken& token);

// 1 and token set when object is a Token; 0 when it is not (no exception);
// never fails otherwise.
int LqPy_TokenAsLqToken(PyObject* object, LqToken* token);

#endif // LQ_FOUNDATION_PYTHON_TOKEN_OBJECT_H
