// A temporary file for a test's captured output.

#ifndef LQ_FOUNDATION_TESTENV_TEMP_FILE_H
#define LQ_FOUNDATION_TESTENV_TEMP_FILE_H

#include <cstdio>

#if defined(_WIN32)
#include <cstdlib>
#include <process.h>
#endif

// A new temporary file, open for update and removed once closed; null if it
// cannot be made. std::tmpfile(), except on Windows: under wine two test
// processes that ask at once can get the same file from it (one test's
// capture then held another process's report), so there the name carries
// the process id and a count of the process's own.
inline std::FILE* LqOpenTempFile()
{
#if defined(_WIN32)
    static int count = 0;
    const char* const dir = std::getenv("TEMP");
    char path[512];
    std::snprintf(path, sizeof path, "%s\\lqTest.%d.%d.tmp", dir ? dir : ".", _getpid(), count++);
    return std::fopen(path, "w+bD"); // D: deleted when closed
#else
    return std::tmpfile();
#endif
}

#endif // LQ_FOUNDATION_TESTENV_TEMP_FILE_H
