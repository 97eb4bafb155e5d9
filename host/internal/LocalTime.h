#pragma once

#include <time.h>

namespace zub {

// localtime_r(3) for the stand-in's own uses. The C library takes a lock of
// its own inside every call, which it does not set free in a child of fork():
// a child forked while another thread converted a time would wait for it
// forever on its first conversion. These calls run under a mutex that the
// forking thread holds across fork(), so that none of them is under way at
// the moment the child is made. Not part of the agent libraries' interface.
__attribute__((visibility("hidden"))) bool LocalTime(time_t when, struct tm& out);

}  // namespace zub
