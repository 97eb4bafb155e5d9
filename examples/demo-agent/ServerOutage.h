#pragma once

#include <string>

// For the demonstration only: points the deployment settings at a loopback
// port that refuses connections, and puts them back. The library reads
// report.conf again when it changes.
class ServerOutage {
public:
    explicit ServerOutage(std::string reportConfPath);
    ~ServerOutage();  // restores the settings
    ServerOutage(const ServerOutage&) = delete;
    ServerOutage& operator=(const ServerOutage&) = delete;

    bool Begin(std::string& error);
    bool End(std::string& error);

private:
    std::string m_path;
    std::string m_original;
    bool m_active = false;
    int m_socket = -1;
};
