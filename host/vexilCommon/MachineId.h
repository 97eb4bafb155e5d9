#pragma once

#include <string>

namespace host_info {

// Reads a machine id file (32 hex digits, as in /etc/machine-id) and writes it
// in UUID form, 8-4-4-4-12 lower-case digits. False (uuid untouched) when the
// file cannot be read or holds anything else, an all-zero id included.
// Exported so that tests can give a file of their own.
__attribute__((visibility("default"))) bool ReadMachineUuid(const std::string& path,
                                                            std::string& uuid);

}  // namespace host_info
