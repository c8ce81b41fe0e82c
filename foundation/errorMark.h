/// @file
/// LqErrorMark: tells whether an error was posted while it was set.
///
/// @code
///   LqErrorMark mark;
///   DoWork();
///   if (!mark.IsClean()) { ... an error was posted on this thread ... }
/// @endcode
///
/// A mark is set by its constructor and ends with its destructor; it belongs to
/// the thread that set it and sees only the errors posted on that thread. The
/// error record is per thread: an error posted on another thread, even while
/// the mark is set, never makes it unclean. Marks nest.
///
/// The clean test is inline. It gets the manager from the library
/// (LqDiagnosticMgr::GetInstance, an out-of-line call) and compares the mark
/// with the next error serial; only when an error has been posted since, on
/// any thread, does it call into the library again for this thread's record.

#ifndef LQ_FOUNDATION_ERROR_MARK_H
#define LQ_FOUNDATION_ERROR_MARK_H

#include "foundation/api.h"
#include "foundation/diagnosticMgr.h"

#include <cstdint>

/// A scope in which posted errors are noticed.
class LqErrorMark {
public:
    /// Sets the mark at the current error serial.
    LQ_API LqErrorMark();
    LQ_API ~LqErrorMark();

    LqErrorMark(const LqErrorMark&) = delete;
    LqErrorMark& operator=(const LqErrorMark&) = delete;

    /// True when no error posted on this thread since the mark was set is on
    /// record.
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
