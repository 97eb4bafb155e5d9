// Fakes of the process-specific part of libzubUtil: logger, cipher, identity
// of the application and process, date.
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Encoding.h"
#include "FakeHost.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/AppError.h"
#include "zubUtil/LogMessage.h"
#include "zubUtil/ProcessUtil.h"
#include "zubUtil/TimeUtil.h"
#include "zubUtil/ToolUtil.h"
#include "zubUtil/VexilInfo.h"

namespace zub {

CLogMessage::CLogMessage() = default;
CLogMessage::~CLogMessage() = default;

// Allocated once and never freed, so the pointer stays valid until the process ends.
CLogMessage* CLogMessage::GetInstance()
{
    static CLogMessage* logger = new CLogMessage();
    return logger;
}

// Formats in two passes: the first only measures, the second writes. Each pass uses up its
// argument list, hence the copy for the first.
void CLogMessage::log(ZubLogLevel level, const char* source, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error gives a negative length; the line is then still logged, with an empty
    // message.
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        // The extra byte is for the terminating null, which lands on the string's own terminator:
        // "abc" has length 3 and is written with a limit of 4.
        vsnprintf(&message[0], message.size() + 1, format, args);
    }
    va_end(args);
    Fake().Log(level, source, line, message);
}

bool CAlgorithmUtil::xxAesEncrypt(const std::string& key, const std::string& plain,
                                  std::string& cipher)
{
    // Recorded before the hook runs and before the result is written, so the hook finds this call
    // in Calls() and the third argument is what the caller's cipher string held on entry. The key
    // is recorded but has no effect on the result.
    Fake().Record("xxAesEncrypt", {key, plain, cipher});
    if (Fake().onEncrypt) {
        Fake().onEncrypt();
    }
    return FakeSeal(plain, cipher);
}

bool CAlgorithmUtil::xxAesDecrypt(const std::string& key, const std::string& cipher,
                                  std::string& plain)
{
    Fake().Record("xxAesDecrypt", {key, cipher});
    return FakeOpen(cipher, plain);
}

std::string CAlgorithmUtil::toHex(const std::string& bytes)
{
    return FakeHex(bytes);
}

std::string CAlgorithmUtil::toBase64(const std::string& bytes)
{
    return codec::ToBase64(bytes);
}

std::string CAppError::CreateBackTrace()
{
    Fake().Record("CreateBackTrace", {});
    return "#0 fake frame\n";
}

std::string CVexilInfo::GetVexilUuid()
{
    Fake().Record("GetVexilUuid", {});
    return Fake().vexilUuid;
}

namespace {

// Holds no state: the answers are read from Fake() at each call, so a pointer kept across Reset()
// gives the new values. The process name and the application file name are the same field.
class FakeProcess : public IProcessUtil {
public:
    std::string GetProcessName() override { return Fake().appFileName; }
    int32_t GetCurrentPid() override
    {
        Fake().Record("GetCurrentPid", {});
        return Fake().pid != 0 ? Fake().pid : static_cast<int32_t>(getpid());
    }
};

}  // namespace

IProcessUtil* GetProcessUtil()
{
    static FakeProcess process;
    return &process;
}

std::string CToolUtil::GetApplicationDirPath()
{
    return Fake().appDir;
}

std::string CToolUtil::GetApplicationFileName()
{
    return Fake().appFileName;
}

// Built from the date fields alone; SetNow() does not move it, so a test that needs both to agree
// sets both.
CDataTime CTimeUtil::GetCurrentDataTime()
{
    Fake().Record("GetCurrentDataTime", {});
    return CDataTime(Fake().year, Fake().month, Fake().dayOfMonth, Fake().dayOfWeek);
}

}  // namespace zub
