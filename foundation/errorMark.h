// LqErrorMark: tells whether an error was posted while it was set.
//
//   LqErrorMark mark;
//   DoWork();
//   if (!mark.IsClean()) { ... an error was posted on this thread ... }
//
// A mark is set by its constructor and ends with its destructor; it belongs to
// the thread that set it and sees the errors posted on that thread. Marks
// nest. The clean test is inline: a serial comparison settles the common case
// without calling into the library.

#ifndef LQ_FOUNDATION_ERROR_MARK_H
#define LQ_FOUNDATION_ERROR_MARK_H

#include "foundation/api.h"
#include "foundation/diagnosticMgr.h"

#include <cstdint>

// A scope in which posted errors are noticed.
class LqErrorMark {
public:
    // Sets the mark at the current error serial.
    LQ_API LqErrorMark();
    LQ_API ~LqErrorMark();

    LqErrorMark(const LqErrorMark&) = delete;
    LqErrorMark& operator=(const LqErrorMark&) = delete;

    // True when no error posted since the mark was set is on record.
    bool IsClean() const
    {
        LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
        if (_mark >= mgr.GetNextErrorSerial()) {
            return true;
        }
        return _IsCleanImpl(mgr);
    }

private:
    LQ_API bool _IsCleanImpl(LqDiagnosticMgr& mgr) const;

    std::uint64_t _mark;
};

#endif // LQ_FOUNDATION_ERROR_MARK_H
