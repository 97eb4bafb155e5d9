#!/usr/bin/env bash
# The library calls only the host services it is promised: every undefined
# dynamic symbol of the library that one of the agent's two libraries defines,
# or that lies in their names (namespace zub, their classes), is an operation
# of the checked-in list.
# usage: check_host_services.sh LIBRARY LIST HOST_LIBRARY...
set -euo pipefail
library=$1
list=$2
shift 2

# A demangled symbol without argument list, ABI tag or qualifiers:
# "zub::CFileInfo::fileName[abi:cxx11]() const" -> "zub::CFileInfo::fileName".
operation_names() {
  sed -e 's/\[abi:[^]]*\]//g' -e 's/(.*$//' | LC_ALL=C sort -u
}

undefined=$(nm -D --undefined-only --demangle "$library" | sed 's/^ *[A-Za-z] //' | sed 's/@.*$//' | LC_ALL=C sort -u)
host_defined=$(for lib in "$@"; do nm -D --defined-only --demangle "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }'; done | sed 's/@.*$//' | LC_ALL=C sort -u)

host_calls=$( (LC_ALL=C comm -12 <(echo "$undefined") <(echo "$host_defined");
               echo "$undefined" | grep -E '^(zub::|CConfig::|CMonitor::|CSingleton<|IHttpClient::|GetHttpInstance\()' || true) |
             operation_names)
allowed=$(grep -v '^#' "$list" | grep -v '^$' | LC_ALL=C sort -u)

if [ -z "$host_calls" ]; then
  echo "no host calls found in $library: the check would prove nothing"
  exit 1
fi
extra=$(LC_ALL=C comm -23 <(echo "$host_calls") <(echo "$allowed"))
if [ -n "$extra" ]; then
  echo "host operations outside $list:"
  echo "$extra"
  exit 1
fi
echo "host operations called: $(echo "$host_calls" | wc -l), all in the host services list"
