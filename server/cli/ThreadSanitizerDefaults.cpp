// Built into the server only under ThreadSanitizer.
//
// The system's libmicrohttpd is not instrumented: the hand-over of a
// connection between its network threads and the server's workers goes
// through its own locks and event descriptors, which the tool cannot see,
// so it would report the server's reads of a request as races. The report
// library and the server's own code stay fully checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libmicrohttpd.so\n";
}
