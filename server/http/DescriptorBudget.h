#pragma once

#include <cstdint>
#include <string>

namespace http {

// The file descriptors a listener's connections take, held against the
// process's limit (RLIMIT_NOFILE) together with every other listener's
// share. The soft limit is raised to the hard one when the share needs it.
// While the reservation lives, its share stays counted.
class DescriptorReservation {
public:
    // connections, each taking perConnection descriptors, beside the
    // descriptors open now and a reserve for the rest of the process.
    DescriptorReservation(unsigned connections, unsigned perConnection, unsigned reserve);
    ~DescriptorReservation();
    DescriptorReservation(const DescriptorReservation&) = delete;
    DescriptorReservation& operator=(const DescriptorReservation&) = delete;

    // The connections that fit: as many as asked, fewer, or none.
    unsigned connections() const { return m_connections; }
    // Empty when all asked for fit; else what an operator should read.
    const std::string& warning() const { return m_warning; }

private:
    uint64_t m_held = 0;
    unsigned m_connections = 0;
    std::string m_warning;
};

}  // namespace http
