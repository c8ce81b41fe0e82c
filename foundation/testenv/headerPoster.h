// Posts from inline code in a header, for the test that a report names the
// file of the statement that posted it, not the file being compiled.

#ifndef LQ_FOUNDATION_TESTENV_HEADER_POSTER_H
#define LQ_FOUNDATION_TESTENV_HEADER_POSTER_H

#include "foundation/diagnostic.h"

inline void LqTest_PostFromAHeader()
{
    LQ_WARN("posted from a header");
}

#endif // LQ_FOUNDATION_TESTENV_HEADER_POSTER_H
