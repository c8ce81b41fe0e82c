// Captures what the process writes to standard error, at the descriptor
// level, so that reports written by the library with stdio are caught too.

#ifndef LQ_FOUNDATION_TESTENV_STDERR_CAPTURE_H
#define LQ_FOUNDATION_TESTENV_STDERR_CAPTURE_H

#include "foundation/testenv/tempFile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

// Redirects descriptor 2 to a temporary file from construction until
// Finish() or destruction, whichever comes first.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        _file = LqOpenTempFile();
        if (!_file) {
            ADD_FAILURE() << "cannot create a file to capture standard error";
            return;
        }
        _saved = ::dup(STDERR_FILENO);
        if (_saved < 0 || ::dup2(::fileno(_file), STDERR_FILENO) < 0) {
            ADD_FAILURE() << "cannot redirect standard error";
        }
    }

    ~StderrCapture()
    {
        _Restore();
        if (_file) {
            std::fclose(_file);
        }
    }

    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Stops capturing and returns everything written meanwhile.
    std::string Finish()
    {
        _Restore();
        std::string text;
        if (!_file) {
            return text;
        }
        std::rewind(_file);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, _file)) > 0) {
            text.append(buffer, n);
        }
        return text;
    }

    // Finish(), split into lines. A last line without its newline is kept
    // with a marker so that a test comparing lines sees it is unterminated.
    std::vector<std::string> FinishLines()
    {
        const std::string text = Finish();
        std::vector<std::string> lines;
        std::size_t begin = 0;
        while (begin < text.size()) {
            const std::size_t end = text.find('\n', begin);
            if (end == std::string::npos) {
                lines.push_back(text.substr(begin) + "<no newline>");
                break;
            }
            lines.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        return lines;
    }

private:
    void _Restore()
    {
        if (_saved >= 0) {
            std::fflush(stderr);
            ::dup2(_saved, STDERR_FILENO);
            ::close(_saved);
            _saved = -1;
        }
    }

    std::FILE* _file = nullptr;
    int _saved = -1;
};

// Splits a report line "<file>:<line>: <rest>" at the first ":<digits>: ".
// Returns false if the line is not of that form.
inline bool SplitReport(const std::string& line, std::string* file, std::uint64_t* number,
                        std::string* rest)
{
    for (std::size_t colon = line.find(':'); colon != std::string::npos;
         colon = line.find(':', colon + 1)) {
        std::size_t end = colon + 1;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
            ++end;
        }
        if (colon == 0 || end == colon + 1 || line.compare(end, 2, ": ") != 0) {
            continue;
        }
        *file = line.substr(0, colon);
        *number = std::stoull(line.substr(colon + 1, end - colon - 1));
        *rest = line.substr(end + 2);
        return true;
    }
    return false;
}

#endif // LQ_FOUNDATION_TESTENV_STDERR_CAPTURE_H
