#pragma once

#include "zubUtil/LogMessage.h"

// Every message of the library goes to the agent's log at level 3 under the
// source name "ReportError".
#define REPORT_LOG(...)                                                                 \
    zub::CLogMessage::GetInstance()->log(zub::ZUB_LOG_WARNING, "ReportError", __LINE__, \
                                         __VA_ARGS__)
