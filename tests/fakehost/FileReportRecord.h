#pragma once

#include <cstddef>
#include <string>

// A file-report record read back: its eleven members checked for order and
// type, "logdata" decoded and inflated.
struct FileReportRecord {
    bool valid = false;
    std::string appName;
    std::string clientIp;
    std::string curVersion;
    std::string type;
    std::string fileType;
    std::string logfile;
    std::string vmId;
    std::string uuid;
    std::string compress;
    std::string content;  // "logdata" inflated
};

// Fails the test (and gives valid false) when record is not a file report.
FileReportRecord ParseFileReportRecord(const std::string& record,
                                       size_t maxContent = size_t{1} << 28);

// Random bytes that zlib cannot shrink, the same for the same seed.
std::string IncompressibleBytes(size_t size, unsigned seed);
