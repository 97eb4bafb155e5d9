// Built into the receiver only under ThreadSanitizer.
//
// The system's libcpp-httplib is not instrumented: its lazily built shared
// data is read through an inline check of the initialisation guard, which
// the tool cannot see, so it reports those reads between the server's
// worker threads as races. The report library and the receiver's own code
// stay fully checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libcpp-httplib.so\n";
}
