#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Room reserved for the memory map text before the first line.
constexpr size_t kMemoryMapRoom = 0x30000;

// Appends the map lines worth reporting to text, each followed by "\n".
// Regions mapped without access ("---p") are left out with their detail
// lines, up to the next line that starts with a hex digit. The first line that
// would take text past its capacity ends the filter, so text never
// reallocates. nscdHostsSeen is set when a kept line names the name service
// cache's hosts file, and never cleared here.
void FilterMemoryMap(const std::vector<std::string>& lines, std::string& text, bool& nscdHostsSeen);

// The memory map report of the smaps file at path, once the quota has granted
// it: filtered, the memory watcher's text appended, posted as a file report
// named after the file.
void SendMemoryMapFile(const std::string& path, bool& nscdHostsSeen);
