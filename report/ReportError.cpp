#include "ReportError.h"

#include "zubUtil/AppError.h"

IMemWatch* CReportError::m_pMemWatch = nullptr;

CReportError::CReportError() = default;
CReportError::~CReportError() = default;

void CReportError::SetMemWatch(IMemWatch* watcher) { m_pMemWatch = watcher; }

void CpuMaxProc(int)
{
    try {
        (void)zub::CAppError::CreateBackTrace();
    } catch (...) {
        // A backtrace that cannot be taken changes nothing.
    }
}
