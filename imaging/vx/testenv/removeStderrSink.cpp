// Linked into builds of the check program whose reports go nowhere: before
// main runs, the standard error sink is removed and no other is added. Their
// verdicts must be the program's own (checkQuietVerdict.cmake).

#include "foundation/diagnosticMgr.h"

namespace {

const bool stderrSinkRemoved = [] {
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    mgr.RemoveSink(&mgr.GetStderrSink());
    return true;
}();

} // namespace
