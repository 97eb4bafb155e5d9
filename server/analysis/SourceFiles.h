#pragma once

// Source files a dump names, opened only beneath an operator's directory.

#include <string>
#include <vector>

namespace analysis {

// The relative paths under which a source file a dump names is looked for in
// an operator's directory: the whole path first, then with fewer leading
// directories ("/build/app/src/main.c": "build/app/src/main.c",
// "app/src/main.c", "src/main.c", "main.c"), with "dir/.." and a leading
// ".." taken out, so that no candidate leaves the directory it is looked up
// in. None when the path names a directory or has more than a few dozen
// components.
std::vector<std::vector<std::string>> SourceCandidates(const std::string& path);

// The file at the components under directory, read-only, each directory
// opened without following a symbolic link and the file only when it is a
// regular file; -1 with why otherwise.
int OpenBeneath(const std::string& directory, const std::vector<std::string>& components,
                std::string& why);

// The first of the candidates found under any of the directories; -1 when
// none is there.
int OpenSource(const std::vector<std::string>& directories, const std::string& path);

}  // namespace analysis
