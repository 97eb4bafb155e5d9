// A shared object built apart from the test program, loaded with dlopen, that
// reaches the singletons as any library of the agent does.
#include "vexilCommon/Config.h"
#include "vexilCommon/Monitor.h"

extern "C" __attribute__((visibility("default"))) CConfig* ProbeConfigInstance()
{
    return CSingleton<CConfig>::GetInstance();
}

extern "C" __attribute__((visibility("default"))) CConfig* ProbeNewConfig()
{
    return CSingleton<CConfig>::NewInstance();
}

extern "C" __attribute__((visibility("default"))) CMonitor* ProbeMonitorInstance()
{
    return CSingleton<CMonitor>::GetInstance();
}
