// The HTTP layer alone, answering 200 at once, or a bare libmicrohttpd
// server with as many network threads doing the same: run_benchmarks.py
// starts each in turn and loads it with wrk at several connection counts.
//
//   vexil_http_layer_bench --serve layer|bare [--threads N] [--relays N]
//
// Prints "port N" once it serves on 127.0.0.1, then serves until its
// standard input closes.

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HttpServer.h"

namespace {

// Static storage, because the response built from it points straight at these bytes.
constexpr char kBody[] = "ok\n";

// libmicrohttpd calls this several times for one request: once for the head, once for each piece
// of a body, and a last time with nothing left to read. What it stores in *context comes back in
// the later calls for the same request.
MHD_Result AnswerAtOnce(void*, MHD_Connection* connection, const char*, const char*, const char*,
                        const char*, size_t* uploadSize, void** context)
{
    // The first call is for the head: the body, if any, comes next.
    if (*context == nullptr) {
        // Its address alone matters: it is not null, and no thread writes to the object, so all
        // requests share it.
        static int marker;
        *context = &marker;
        return MHD_YES;
    }
    // Setting the size to zero reports the whole piece as consumed. The answer waits for the call
    // that brings no bytes.
    if (*uploadSize > 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    // The persistent mode neither copies nor frees the buffer. The size leaves out the closing
    // NUL, so three bytes go out.
    MHD_Response* response = MHD_create_response_from_buffer(
        sizeof kBody - 1, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
    const MHD_Result queued = MHD_queue_response(connection, 200, response);
    // Gives up this function's own reference. The queued response holds another until it is sent.
    MHD_destroy_response(response);
    return queued;
}

void WaitForStdinToClose()
{
    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        // End of input and a real read error both end the wait; an interrupted read is tried
        // again.
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return;
        }
    }
}

int ServeBare(unsigned threads)
{
    // The port stays zero, so the kernel picks a free one, which is asked for below.
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The options are variadic, so their values must have the exact type expected: hence the
    // unsigned suffixes.
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &AnswerAtOnce, nullptr,
        MHD_OPTION_SOCK_ADDR, &loopback, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, 4000u, MHD_OPTION_CONNECTION_TIMEOUT, 15u, MHD_OPTION_END);
    if (daemon == nullptr) {
        std::fprintf(stderr, "cannot start the bare server\n");
        return 1;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    std::printf("port %u\n", info != nullptr ? info->port : 0u);
    // Into a pipe stdout is fully buffered: unflushed, the port would stay here while the process
    // waits on its input.
    std::fflush(stdout);
    WaitForStdinToClose();
    MHD_stop_daemon(daemon);
    return 0;
}

int ServeLayer(unsigned threads, unsigned relays)
{
    http::HttpLimits limits;
    limits.networkThreads = threads;
    limits.relayThreads = relays;
    http::HttpServer server(limits, [](http::HttpRequest, http::HttpResponderPtr responder) {
        responder->Send(http::HttpResponse::Text(200, "ok"));
    });
    std::string error;
    if (!server.Listen("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "cannot start the layer: %s\n", error.c_str());
        return 1;
    }
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    WaitForStdinToClose();
    server.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string serve;
    unsigned threads = 2;
    unsigned relays = 0;
    // Arguments are read in pairs: an unknown name is skipped with its value, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--serve") == 0) {
            serve = argv[i + 1];
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (std::strcmp(argv[i], "--relays") == 0) {
            relays = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        }
    }
    // Also catches a value that is not a number, which strtoul turns into 0.
    if (threads == 0) {
        threads = 1;
    }
    if (serve == "bare") {
        return ServeBare(threads);
    }
    if (serve == "layer") {
        return ServeLayer(threads, relays);
    }
    std::fprintf(stderr,
                 "usage: vexil_http_layer_bench --serve layer|bare [--threads N] [--relays N]\n");
    return 2;
}
