#pragma once

#include <chrono>
#include <string>
#include <vector>

// A test's own HTTP client on bare sockets, for what an ordinary client
// will not send (broken framing, pipelining, half-close, slow drips).

struct RawExchange {
    std::string reply;    // everything the server sent until it closed or the wait ended
    bool closed = false;  // the server closed the connection
    double seconds = 0;   // from connect to the end of the exchange
};

struct RawOptions {
    bool halfClose = false;                 // shut the writing side once the request is sent
    std::chrono::milliseconds wait{10000};  // for the whole reply
    // Stop reading once this many replies (status lines) are in; 0: until closed.
    size_t replies = 1;
};

// Connects to 127.0.0.1:port, -1 when it cannot.
int ConnectLoopback(int port);

RawExchange RawRequest(int port, const std::string& request, RawOptions options = {});

// The status of the first reply, or -1.
int StatusOf(const std::string& reply);
// The statuses of every reply in order.
std::vector<int> StatusesOf(const std::string& reply);
// The body of the first reply (by its Content-Length).
std::string BodyOf(const std::string& reply);
