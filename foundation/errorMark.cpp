/*
 * Brackets a scope with the manager's begin and end calls, keeping the starting serial for
 * comparison.
 */
#include "foundation/errorMark.h"

LqErrorMark::LqErrorMark() : _mark(LqDiagnosticMgr::GetInstance().GetNextErrorSerial())
{
    LqDiagnosticMgr::_BeginMark();
}

LqErrorMark::~LqErrorMark()
{
    LqDiagnosticMgr::_EndMark();
}

bool LqErrorMark::_IsCleanImpl(LqDiagnosticMgr&) const
{
    return !LqDiagnosticMgr::_HasErrorSince(_mark);
}
