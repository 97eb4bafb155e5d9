// A PostgreSQL server for the console's browser tests: started on a free
// loopback port, its URL printed on one line, stopped and removed when
// standard input closes (the test ends or dies).
#include <unistd.h>

#include <cstdio>

#include "PostgresServer.h"

int main()
{
    PostgresServer server;
    if (!server.ok()) {
        std::fprintf(stderr, "console-postgres: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
