#pragma once

#include <string>

// Starts a child process that only waits, dumps its core with gcore (from
// gdb) under directory, and ends the child. On true, path is the dump.
bool DumpChildCore(const std::string& directory, std::string& path, std::string& error);
