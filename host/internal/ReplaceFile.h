#pragma once

#include <string>

namespace zub {

// The stand-in's CFileUtil::WriteNewFile: the file replaced through a
// temporary file and a rename (FileUtil.h tells the whole behaviour). Apart,
// so that a test host can put a write of its own in front of it. Not part of
// the agent libraries' interface.
__attribute__((visibility("hidden"))) bool ReplaceFileContent(const std::string& path,
                                                              const std::string& text, bool sync);

}  // namespace zub
