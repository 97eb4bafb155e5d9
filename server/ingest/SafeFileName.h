#pragma once

// Names an agent chose, made safe to use as file names.

#include <cstddef>
#include <string>
#include <string_view>

namespace ingest {

// A name for a file that a report names, safe to create in a directory of
// the receiver's: the last path component only, bytes outside
// [A-Za-z0-9._+-] replaced by '_', no leading dot and no run of dots (so no
// "." or ".."), at most kMaxSafeNameLength bytes, never empty.
constexpr size_t kMaxSafeNameLength = 120;

std::string SafeFileName(std::string_view name);

// The n-th candidate for a name that is taken: name itself for 0, then
// name + "-" + n, cut so that the whole stays within kMaxSafeNameLength.
std::string NumberedFileName(const std::string& safeName, unsigned n);

}  // namespace ingest
