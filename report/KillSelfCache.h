#pragma once

#include <string>

// The absolute, normalised form of a path: two spellings of one location give
// the same text.
std::string GetNormalizedPath(const std::string& path);

// True when path names one of the two kill-self cache files in the
// application directory, whichever process asks: the cache operations write,
// read and remove no other file.
bool IsKillSelfCacheFilePath(const std::string& path);
