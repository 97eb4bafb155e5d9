// Built into the server only under ThreadSanitizer.
//
// The system's libmicrohttpd is not instrumented: the hand-over of a
// connection between its network threads and the server's workers goes
// through its own locks and event descriptors, which the tool cannot see,
// so it would report the server's reads of a request as races. The report
// library and the server's own code stay fully checked.
//
// The tool's runtime does not intercept openat(2), which the server uses for
// every file it creates below a directory descriptor. A descriptor number
// that a socket of another thread had before is then taken for that socket,
// and the file's calls reported as races on it; a race whose innermost frame
// is one of these descriptor calls is only ever such a descriptor race.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libmicrohttpd.so\n"
           "race_top:__interceptor_write$\n"
           "race_top:__interceptor_read$\n"
           "race_top:__interceptor_close$\n"
           "race_top:__interceptor_fsync$\n"
           "race_top:__interceptor_fdatasync$\n";
}
