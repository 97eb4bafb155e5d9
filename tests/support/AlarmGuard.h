#pragma once

#include <unistd.h>

// Fails the test by SIGALRM instead of hanging it when a call blocks.
class AlarmGuard {
public:
    explicit AlarmGuard(unsigned seconds) { alarm(seconds); }
    ~AlarmGuard() { alarm(0); }
    AlarmGuard(const AlarmGuard&) = delete;
    AlarmGuard& operator=(const AlarmGuard&) = delete;
};
