// Built into the server only under AddressSanitizer.
//
// A core reader that confined its view of the files cannot read /proc,
// where the leak checker lists the process's threads at exit: the check
// would fail every read. It is left out for such a process alone.
#include "Commands.h"

extern "C" int __lsan_is_turned_off()
{
    return cli::StackFilesConfined() ? 1 : 0;
}
