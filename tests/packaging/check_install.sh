#!/usr/bin/env bash
# "check && pass || fail" is safe here: pass only prints.
# shellcheck disable=SC2015

# What a user of the installed library gets: installs the build into a fresh
# prefix, checks the files, the CMake package and the pkg-config file, builds
# examples/consumer against the prefix both ways (and by hand from
# pkg-config), runs it against a loopback receiver, and checks the Debian
# packages' contents, unpacked into a scratch root that already holds
# libraries of the agent's names. Then the consumer again, built the three
# ways against the packages' files at their installed paths (laid over /usr
# in a mount namespace, in_namespace.sh) and run there with the loader on its
# own, on a plain machine and on an agent's host.
#
#   check_install.sh BUILD_DIR SOURCE_DIR
#
# Environment (set by CTest): VEXIL_VERSION, VEXIL_LIBDIR, VEXIL_INCLUDEDIR,
# VEXIL_BINDIR, VEXIL_HAS_TOOL (0/1), VEXIL_LIBRARY_RUNPATH (the libraries'
# installed run path, empty for none),
# CMAKE_COMMAND, VEXIL_GENERATOR, VEXIL_CXX, VEXIL_DEBS (the Debian packages).
set -uo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
version=${VEXIL_VERSION:?}
libdir=${VEXIL_LIBDIR:-lib}
includedir=${VEXIL_INCLUDEDIR:-include}
bindir=${VEXIL_BINDIR:-bin}
has_tool=${VEXIL_HAS_TOOL:-0}
library_runpath=${VEXIL_LIBRARY_RUNPATH-}
cmake=${CMAKE_COMMAND:-cmake}
generator=${VEXIL_GENERATOR:-Ninja}
cxx=${VEXIL_CXX:-c++}
major=${version%%.*}
strict_flags=(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror)
libraries=(vexilError vexilCommon zubUtil)
host_libraries=(vexilCommon zubUtil)
# The stand-in of the agent's libraries lives apart, under the library
# directory, where the loader never looks.
hostsub=vexilError/host
# The directory of lib$1 under a library directory.
libdir_of() {
  case $1 in
    vexilError) echo "$2" ;;
    *) echo "$2/$hostsub" ;;
  esac
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vexil-install.XXXXXX")
prefix=$work/prefix
receiver_pid=
serve_pid=
stop() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
  fi
}
cleanup() {
  stop "$receiver_pid"
  stop "$serve_pid"
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
# Stops at once when a later step cannot run without this one.
die() {
  echo "FAIL: $*"
  exit 1
}
# Runs a command quietly; shows its output only when it fails.
run_logged() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    return 1
  fi
}
expect_eq() {
  local what=$1 want=$2 got=$3
  if [ "$want" = "$got" ]; then
    pass "$what"
  else
    fail "$what: want '$want', got '$got'"
  fi
}

# --- install ---------------------------------------------------------------
run_logged "$work/install.log" "$cmake" --install "$build" --prefix "$prefix" ||
  die "cmake --install into $prefix"
pass "cmake --install --prefix $prefix"

# --- headers ----------------------------------------------------------------
inc=$prefix/$includedir/vexil
[ -f "$inc/ReportError.h" ] && pass "ReportError.h" || fail "missing $inc/ReportError.h"
for dir in vexilCommon zubUtil; do
  for header in "$source/host/$dir"/*.h; do
    name=$(basename "$header")
    installed=$inc/host/$dir/$name
    if [ "$name" = SingletonStorage.h ]; then
      [ ! -e "$installed" ] || fail "$installed: the singletons' storage must stay inside libvexilCommon"
      continue
    fi
    cmp -s "$header" "$installed" || fail "host header $dir/$name not installed as built"
  done
done
grep -qi 'stand-in' "$inc/host/README" 2>/dev/null && pass "host/README names the stand-in" ||
  fail "$inc/host/README does not say the host libraries are a stand-in"

# Every installed header compiles on its own with the consumer's include path.
while IFS= read -r header; do
  if ! printf '#include "%s"\n' "$header" |
    "$cxx" -std=c++17 "${strict_flags[@]}" -fsyntax-only -I"$inc" -I"$inc/host" -x c++ - \
      >"$work/header.log" 2>&1; then
    cat "$work/header.log"
    fail "installed header ${header#"$inc"/} does not compile alone"
  fi
done < <(find "$inc" -name '*.h' | sort)
pass "installed headers compile alone"

# --- shared libraries ------------------------------------------------------
lib=$prefix/$libdir
for name in "${libraries[@]}"; do
  dir=$(libdir_of "$name" "$lib")
  real=lib$name.so.$version
  soname=lib$name.so.$major
  [ -f "$dir/$real" ] && [ ! -L "$dir/$real" ] || fail "$dir/$real is not a file"
  expect_eq "lib$name.so.$major link" "$real" "$(readlink "$dir/$soname")"
  expect_eq "lib$name.so link" "$soname" "$(readlink "$dir/lib$name.so")"
  expect_eq "lib$name SONAME" "$soname" \
    "$(readelf -d "$dir/$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  runpath=$(readelf -d "$dir/$real" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  if [ "$name" = vexilError ]; then
    expect_eq "lib$name run path" "$library_runpath" "$runpath"
  else
    expect_eq "lib$name run path" '$ORIGIN' "$runpath"
  fi
done
for name in "${host_libraries[@]}"; do
  [ ! -e "$lib/lib$name.so.$major" ] && [ ! -e "$lib/lib$name.so" ] &&
    pass "the stand-in lib$name is not in $lib, where the agent's own would be" ||
    fail "lib$name is installed in $lib, under the name of the agent's own library"
done

# The libraries find each other in the prefix, and still do once it is moved.
check_resolution() {
  local top=$1 name needed where from
  for name in "${libraries[@]}"; do
    from=$(libdir_of "$name" "$top")
    for needed in $(readelf -d "$from/lib$name.so.$major" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case $needed in
        libvexilError.so.* | libvexilCommon.so.* | libzubUtil.so.*) ;;
        *) continue ;;
      esac
      where=$(env -u LD_LIBRARY_PATH ldd "$from/lib$name.so.$major" |
        awk -v n="$needed" '$1 == n { print $3 }')
      want=${needed#lib}
      expect_eq "lib$name finds $needed" "$(libdir_of "${want%%.so.*}" "$top")/$needed" \
        "$(realpath -ms "$where" 2>/dev/null)"
    done
  done
}
check_resolution "$lib"

# --- installed text names no build or source directory -----------------------
leaks=$(grep -rlF -e "$build" -e "$source" "$inc" "$lib/cmake" "$lib/pkgconfig" 2>/dev/null)
[ -z "$leaks" ] && pass "no build or source paths in the installed text" ||
  fail "installed files name the build or source tree: $leaks"

# --- tools -----------------------------------------------------------------
# The agent-side tool runs on the installed library and stand-in; the server
# on none of the project's libraries.
agent_tool=$prefix/$bindir/vexil-agent-tool
[ -x "$agent_tool" ] && pass "vexil-agent-tool installed" || fail "missing $agent_tool"
if [ -x "$agent_tool" ]; then
  resolved=$(env -u LD_LIBRARY_PATH ldd "$agent_tool")
  missing=$(grep 'not found' <<<"$resolved")
  [ -z "$missing" ] && pass "vexil-agent-tool finds its libraries" ||
    fail "vexil-agent-tool: $missing"
  for name in "${libraries[@]}"; do
    grep -qF "lib$name.so.$major => $prefix/" <<<"$resolved" &&
      pass "vexil-agent-tool loads the installed lib$name" ||
      fail "vexil-agent-tool does not load the installed lib$name: $resolved"
  done
fi
tool=$prefix/$bindir/vexil-report
if [ "$has_tool" = 1 ]; then
  [ -x "$tool" ] && pass "vexil-report installed" || fail "missing $tool"
  if [ -x "$tool" ]; then
    resolved=$(env -u LD_LIBRARY_PATH ldd "$tool")
    missing=$(grep 'not found' <<<"$resolved")
    [ -z "$missing" ] && pass "vexil-report finds its libraries" ||
      fail "vexil-report: $missing"
    grep -qE 'libvexilError|libvexilCommon|libzubUtil' <<<"$resolved" &&
      fail "vexil-report loads a library of the agent's side: $resolved"
  fi
else
  [ ! -e "$tool" ] || fail "$tool installed without being built here"
fi

# --- CMake package -----------------------------------------------------------
cmakedir=$lib/cmake/vexilError
for file in vexilErrorConfig.cmake vexilErrorConfigVersion.cmake vexilErrorTargets.cmake; do
  [ -f "$cmakedir/$file" ] || fail "missing $cmakedir/$file"
done
probe() {
  local at=$1 want=$2 label=$3
  shift 3
  rm -rf "$work/probe"
  if "$cmake" -S "$source/tests/packaging/probe" -B "$work/probe" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$at" -DEXPECT_PREFIX="$at" \
    -DEXPECT_INCLUDEDIR="$includedir" "$@" >"$work/probe.log" 2>&1; then
    [ "$want" = found ] && pass "$label" || fail "$label: the package was accepted"
  elif [ "$want" = missing ] && grep -q 'considered but not accepted' "$work/probe.log"; then
    pass "$label"
  else
    tail -n 40 "$work/probe.log"
    fail "$label"
  fi
}
probe "$prefix" found "find_package(vexilError $version EXACT CONFIG): targets, includes, links" \
  -DPROBE_VERSION="$version"
probe "$prefix" missing "find_package(vexilError $((major + 1)) CONFIG) is refused" \
  -DPROBE_VERSION="$((major + 1))"
cp -a "$prefix" "$work/moved"
probe "$work/moved" found "the CMake package of a moved prefix names the moved prefix" \
  -DPROBE_VERSION="$version"
check_resolution "$work/moved/$libdir"
rm -rf "$work/moved"

# --- pkg-config -------------------------------------------------------------
export PKG_CONFIG_PATH=$lib/pkgconfig
unset PKG_CONFIG_LIBDIR
pc=$lib/pkgconfig/vexilError.pc
[ -f "$pc" ] || die "missing $pc"
if pkg-config --help 2>&1 | grep -q -- --validate; then
  pkg-config --validate vexilError && pass "vexilError.pc validates" || fail "vexilError.pc is invalid"
fi
expect_eq "pkg-config --modversion" "$version" "$(pkg-config --modversion vexilError)"
expect_eq "pkg-config --cflags" "-I$prefix/$includedir -I$inc -I$inc/host" \
  "$(pkg-config --cflags vexilError | xargs)"
expect_eq "pkg-config --libs" \
  "-L$lib -lvexilError -Wl,-rpath,$lib/$hostsub -Wl,--push-state,--no-as-needed,-L$lib/$hostsub,-lvexilCommon,-lzubUtil,--pop-state" \
  "$(pkg-config --libs vexilError | xargs)"
# The Debian convention beside the bare name, with the flags of both
# discoveries (the CMake package's: the probe above).
printf '#include <vexil/ReportError.h>\n#include "ReportError.h"\nint main() { return CReportError::SendPostBufferToUpdate("") ? 1 : 0; }\n' \
  >"$work/both-forms.cpp"
# shellcheck disable=SC2046
run_logged "$work/both-forms.log" "$cxx" -std=c++17 "${strict_flags[@]}" -o "$work/both-forms" \
  "$work/both-forms.cpp" $(pkg-config --cflags --libs vexilError) -Wl,-rpath,"$lib" &&
  pass "<vexil/ReportError.h> and \"ReportError.h\" with pkg-config" ||
  fail "<vexil/ReportError.h> does not build with pkg-config"

# --- the example consumer ----------------------------------------------------
consumers=()
labels=()
build_consumer() {
  local how=$1 dir=$work/consumer-$1
  shift
  run_logged "$work/consumer-$how.log" "$cmake" -S "$source/examples/consumer" -B "$dir" \
    -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${strict_flags[*]}" \
    -DVEXIL_DISCOVERY="$how" "$@" || return 1
  run_logged "$work/consumer-$how.log" "$cmake" --build "$dir" || return 1
  consumers+=("$dir/vexil-consumer")
  labels+=("consumer ($how)")
  pass "consumer built with VEXIL_DISCOVERY=$how"
}
build_consumer config -DCMAKE_PREFIX_PATH="$prefix" ||
  fail "consumer does not build with find_package(vexilError CONFIG)"
build_consumer pkg-config || fail "consumer does not build with pkg-config"
# As a Makefile would: the flags alone must be enough to compile and link.
# shellcheck disable=SC2046
if run_logged "$work/consumer-flags.log" "$cxx" -std=c++17 "${strict_flags[@]}" \
  -o "$work/consumer-flags" "$source/examples/consumer/main.cpp" \
  $(pkg-config --cflags --libs vexilError) -Wl,-rpath,"$lib"; then
  consumers+=("$work/consumer-flags")
  labels+=("consumer (pkg-config flags)")
  pass "consumer built from pkg-config --cflags --libs alone"
else
  fail "consumer does not build from pkg-config --cflags --libs alone"
fi

# --- one error report each to a loopback receiver ----------------------------
# The receiver serves every consumer below, those built against the Debian
# packages too.
{
  mkdir -p "$work/received" "$work/app/conf"
  python3 - "$work/received" >"$work/receiver.log" 2>&1 <<'PY' &
# Accepts POST /update on a free loopback port, saves each body and what came
# with it, answers 200. Stops by itself after 800 s, within the test's time-out.
import http.server, json, os, sys, threading

out = sys.argv[1]
lock = threading.Lock()
count = 0

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global count
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, 64 << 20))
        with lock:
            count += 1
            n = count
        with open(os.path.join(out, "%d.body" % n), "wb") as f:
            f.write(body)
        meta = {"path": self.path, "type": self.headers.get("Content-Type", ""),
                "length": length}
        with open(os.path.join(out, "%d.json" % n), "w") as f:
            json.dump(meta, f)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Timer(800, server.shutdown).start()
with open(os.path.join(out, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(out, "port.tmp"), os.path.join(out, "port"))
server.serve_forever()
PY
  receiver_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/received/port" ] && break
    sleep 0.1
  done
  [ -s "$work/received/port" ] || {
    cat "$work/receiver.log"
    die "the loopback receiver did not start"
  }
  port=$(cat "$work/received/port")
  crypto_python=python3
  [ -x /usr/bin/python3 ] && crypto_python=/usr/bin/python3
  key=Vx7-q2Lm
  printf 'server = 127.0.0.1:%s\npayload_key = %s\n' "$port" "$key" >"$work/app/conf/report.conf"
  chmod 600 "$work/app/conf/report.conf"
}

# Sends report number n+1 with the command (the consumer, or a command that
# runs it), with the loader on its own: no LD_LIBRARY_PATH. Checks what
# arrived.
#   send_report LABEL COMMAND...
n=0
send_report() {
  local label=$1 text output status body consumer
  shift
  consumer=${*: -1}
  n=$((n + 1))
  text="installed consumer report $n"
  output=$(env -u VEXIL_REPORT_CONF -u VEXIL_AGENT_CONF -u LD_LIBRARY_PATH \
    VEXIL_APP_DIR="$work/app" timeout 60 "$@" "$text" 7 2>&1)
  status=$?
  expect_eq "$label sends" \
    "0 SendErrInfo(\"$text\", 7): true" "$status $output"
  body=$work/received/$n.body
  if [ ! -f "$body" ]; then
    fail "$label: report $n did not arrive"
    return
  fi
  python3 - "$body" "$work/received/$n.json" <<'PY' && pass "report $n: an envelope POSTed to /update" || fail "report $n"
import json, re, sys
raw = open(sys.argv[1], "rb").read()
meta = json.load(open(sys.argv[2]))
problems = []
if meta["path"] != "/update":
    problems.append("path %r" % meta["path"])
if not meta["type"].startswith("application/json"):
    problems.append("content type %r" % meta["type"])
pairs = json.loads(raw, object_pairs_hook=list)
if [k for k, _ in pairs] != ["version", "data"]:
    problems.append("members %r" % [k for k, _ in pairs])
else:
    version, data = pairs[0][1], pairs[1][1]
    if type(version) is not int or version != 1:
        problems.append("version %r" % version)
    if not isinstance(data, str) or not re.fullmatch(r"(?:[0-9a-fA-F]{2})+", data):
        problems.append("data is not hex text")
    elif raw != b'{"version":1,"data":"' + data.encode() + b'"}':
        problems.append("not compact")
for p in problems:
    print("  " + p)
sys.exit(1 if problems else 0)
PY
  # The record inside, decrypted independently of the stand-in's cipher.
  if ! "$crypto_python" - "$body" "$key" "$text" "$(basename "$consumer")" <<'PY'
import hashlib, json, sys
try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    print("skip: no Python cryptography module, the record is not decrypted")
    sys.exit(0)
body, key, text, app = sys.argv[1:]
sealed = bytes.fromhex(json.load(open(body))["data"])
aes = hashlib.pbkdf2_hmac("sha256", key.encode(), b"vexil-report-v1", 100000, 32)
try:
    if sealed[0] != 1:
        raise ValueError("format %d" % sealed[0])
    record = json.loads(AESGCM(aes).decrypt(sealed[1:13], sealed[13:], None))
except Exception as e:
    print("FAIL: the record does not decrypt with the payload key: %r" % e)
    sys.exit(1)
want = {"type": "err_log", "error_no": 7, "logdata": text, "app_name": app}
got = {k: record.get(k) for k in want}
if got != want:
    print("FAIL: record %r, want %r" % (got, want))
    sys.exit(1)
print("ok: the record decrypts with the payload key and carries the report")
PY
  then
    failures=$((failures + 1))
  fi
  if [ -x "$tool" ] && "$tool" --help 2>&1 | grep -q 'decode --conf'; then
    if "$tool" decode --conf "$work/app/conf/report.conf" "$body" >"$work/decoded.txt" 2>&1 &&
      grep -qF "$text" "$work/decoded.txt"; then
      pass "report $n decodes with the installed vexil-report"
    else
      cat "$work/decoded.txt"
      fail "report $n does not decode with the installed vexil-report"
    fi
  fi
}

if [ ${#consumers[@]} -gt 0 ]; then
  for i in "${!consumers[@]}"; do
    send_report "${labels[$i]}" "${consumers[$i]}"
  done

  # The other end as operators run it: the installed vexil-report serve.
  if [ -x "$tool" ] && "$tool" --help 2>&1 | grep -q 'serve --listen'; then
    mkdir -p "$work/served" "$work/app-served/conf"
    "$tool" serve --listen 127.0.0.1:0 --conf "$work/app/conf/report.conf" --out "$work/served" \
      --journal "$work/served/reports.jsonl" \
      >"$work/serve.log" 2>&1 &
    serve_pid=$!
    serve_port=
    for _ in $(seq 100); do
      serve_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/serve.log")
      [ -n "$serve_port" ] && break
      sleep 0.1
    done
    if [ -z "$serve_port" ]; then
      cat "$work/serve.log"
      fail "vexil-report serve did not start"
    else
      printf 'server = 127.0.0.1:%s\npayload_key = %s\n' "$serve_port" "$key" \
        >"$work/app-served/conf/report.conf"
      chmod 600 "$work/app-served/conf/report.conf"
      text="installed consumer report to vexil-report serve"
      output=$(env -u VEXIL_REPORT_CONF -u VEXIL_AGENT_CONF VEXIL_APP_DIR="$work/app-served" \
        timeout 60 "${consumers[0]}" "$text" 7)
      expect_eq "${labels[0]} sends to vexil-report serve" \
        "0 SendErrInfo(\"$text\", 7): true" "$? $output"
      if python3 - "$work/served/reports.jsonl" "$text" <<'PY'; then
import json, sys
lines = open(sys.argv[1]).read().splitlines()
entries = [json.loads(line) for line in lines]
if len(entries) != 1:
    print("  %d reports stored" % len(entries))
    sys.exit(1)
entry = entries[0]
record = entry.get("record", {})
if entry.get("kind") != "error" or record.get("logdata") != sys.argv[2] \
        or record.get("error_no") != 7:
    print("  stored %r" % entry)
    sys.exit(1)
PY
        pass "vexil-report serve stored the report"
      else
        fail "vexil-report serve did not store the report as sent"
      fi
    fi
    stop "$serve_pid"
    serve_pid=
  fi
fi

# --- Debian packages ----------------------------------------------------------
# The packages ./run package builds (build_debs.sh), for /usr: their own
# library directory, no run path in libvexilError.
if command -v dpkg-deb >/dev/null; then
  debs=${VEXIL_DEBS:?the directory of the Debian packages, from build_debs.sh}
  [ -s "$debs/libdir" ] || die "no Debian packages in $debs"
  arch=$(dpkg --print-architecture)
  deb_libdir=$(cat "$debs/libdir")
  runtime=$debs/libvexilerror${major}_${version}-1_$arch.deb
  hostdeb=$debs/vexil-host-standin_${version}-1_$arch.deb
  dev=$debs/libvexilerror-dev_${version}-1_$arch.deb
  tooldeb=$debs/vexil-report_${version}-1_$arch.deb
  agentdeb=$debs/vexil-agent-tool_${version}-1_$arch.deb
  packages=("$runtime" "$hostdeb" "$dev" "$agentdeb")
  [ "$has_tool" = 1 ] && packages+=("$tooldeb")
  for deb in "${packages[@]}"; do
    [ -f "$deb" ] || die "cpack made no $(basename "$deb"): $(ls "$debs")"
  done

  field() { dpkg-deb -f "$1" "$2"; }
  contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort; }
  for deb in "${packages[@]}"; do
    package=$(field "$deb" Package)
    dpkg-deb -I "$deb" >"$work/info.txt" || fail "dpkg-deb -I $(basename "$deb")"
    expect_eq "$package Version" "$version-1" "$(field "$deb" Version)"
    expect_eq "$package Architecture" "$arch" "$(field "$deb" Architecture)"
    [[ $(field "$deb" Maintainer) =~ ^.+\ \<.+@.+\>$ ]] || fail "$package Maintainer"
    [ "$(field "$deb" Description | wc -l)" -ge 2 ] ||
      fail "$package Description needs a synopsis and a long text"
    # Each package its own copyright file and Debian changelog.
    files=$(contents "$deb")
    grep -qx "/usr/share/doc/$package/copyright" <<<"$files" &&
      grep -qx "/usr/share/doc/$package/changelog.Debian.gz" <<<"$files" &&
      pass "$package has its copyright and changelog" ||
      fail "$package lacks /usr/share/doc/$package/copyright or changelog.Debian.gz"
    dpkg-deb -x "$deb" "$work/doc-root"
    if zcat "$work/doc-root/usr/share/doc/$package/changelog.Debian.gz" 2>/dev/null |
      head -n 1 | grep -qF "$package ($version-1)"; then
      pass "$package changelog names its package and version"
    else
      fail "$package changelog.Debian.gz does not begin with '$package ($version-1)'"
    fi
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
      "$work/doc-root/usr/share/doc/$package/copyright" 2>/dev/null ||
      fail "$package copyright is not in the machine-readable format"
  done

  usrlib=/usr/$deb_libdir
  runtime_files=$(contents "$runtime")
  expect_eq "libvexilerror$major holds libvexilError alone" \
    "$usrlib/libvexilError.so.$major $usrlib/libvexilError.so.$version" \
    "$(grep -v '^/usr/share/doc/' <<<"$runtime_files" | xargs)"
  dpkg-deb -I "$runtime" shlibs | grep -qx "libvexilError $major libvexilerror$major (>= $version-1)" &&
    pass "libvexilerror$major shlibs" || fail "libvexilerror$major shlibs: $(dpkg-deb -I "$runtime" shlibs)"
  dpkg-deb -I "$runtime" postinst 2>/dev/null | grep -q ldconfig ||
    dpkg-deb -I "$runtime" triggers 2>/dev/null | grep -q ldconfig ||
    fail "libvexilerror$major does not run ldconfig"
  if command -v dpkg-shlibdeps >/dev/null; then
    field "$runtime" Depends | grep -q 'libc6' && pass "libvexilerror$major Depends from shlibdeps" ||
      fail "libvexilerror$major Depends: '$(field "$runtime" Depends)'"
  fi
  field "$runtime" Depends | grep -q 'vexil-host-standin' &&
    fail "libvexilerror$major depends on the stand-in, which an agent's host does not want"

  host_files=$(contents "$hostdeb")
  want_host=""
  for name in "${host_libraries[@]}"; do
    want_host="$want_host $usrlib/$hostsub/lib$name.so.$major $usrlib/$hostsub/lib$name.so.$version"
  done
  expect_eq "vexil-host-standin holds the stand-in in its private directory" \
    "$(xargs -n1 <<<"$want_host" | sort | xargs)" \
    "$(grep -v '^/usr/share/doc/' <<<"$host_files" | xargs)"
  field "$hostdeb" Description | grep -qi 'never shadow' &&
    pass "vexil-host-standin says it never shadows the agent's libraries" ||
    fail "vexil-host-standin's description does not say where it stands"

  dev_files=$(contents "$dev")
  for path in "/usr/$includedir/vexil/ReportError.h" "/usr/$includedir/vexil/host/README" \
    "/usr/$includedir/vexil/host/vexilCommon/Config.h" "/usr/$includedir/vexil/host/zubUtil/FileUtil.h" \
    "$usrlib/libvexilError.so" "$usrlib/$hostsub/libvexilCommon.so" "$usrlib/$hostsub/libzubUtil.so" \
    "$usrlib/pkgconfig/vexilError.pc" "$usrlib/cmake/vexilError/vexilErrorConfig.cmake" \
    "$usrlib/cmake/vexilError/vexilErrorConfigVersion.cmake" \
    "$usrlib/cmake/vexilError/vexilErrorTargets.cmake"; do
    grep -qx "$path" <<<"$dev_files" || fail "libvexilerror-dev lacks $path"
  done
  for want in "libvexilerror$major (= $version-1)" "vexil-host-standin (= $version-1)"; do
    field "$dev" Depends | grep -qF "$want" && pass "libvexilerror-dev depends on $want" ||
      fail "libvexilerror-dev Depends: '$(field "$dev" Depends)'"
  done
  dpkg-deb -x "$dev" "$work/dev-root"
  expect_eq "packaged vexilError.pc prefix" "prefix=/usr" \
    "$(grep '^prefix=' "$work/dev-root$usrlib/pkgconfig/vexilError.pc")"
  staged=$(grep -rlE -e '_CPack_Packages' -e "$work" "$work/dev-root" 2>/dev/null)
  [ -z "$staged" ] && pass "packaged files name no staging directory" ||
    fail "packaged files name the staging directory: $staged"

  agent_files=$(contents "$agentdeb")
  expect_eq "vexil-agent-tool holds the tool and its manual page" \
    "/usr/$bindir/vexil-agent-tool /usr/share/man/man1/vexil-agent-tool.1.gz" \
    "$(grep -v '^/usr/share/doc/' <<<"$agent_files" | xargs)"
  dpkg-deb -x "$agentdeb" "$work/agent-tool-root"
  zcat "$work/agent-tool-root/usr/share/man/man1/vexil-agent-tool.1.gz" 2>/dev/null |
    grep -q '^\.TH "\{0,1\}VEXIL-AGENT-TOOL' &&
    zcat "$work/agent-tool-root/usr/share/man/man1/vexil-agent-tool.1.gz" | grep -q 'check' &&
    pass "vexil-agent-tool has a manual page that names its commands" ||
    fail "the manual page of vexil-agent-tool is not a manual page of its commands"
  for want in "libvexilerror$major (= $version-1)" "vexil-host-standin (= $version-1)"; do
    field "$agentdeb" Depends | grep -qF "$want" && pass "vexil-agent-tool depends on $want" ||
      fail "vexil-agent-tool Depends lacks $want: '$(field "$agentdeb" Depends)'"
  done

  if [ "$has_tool" = 1 ]; then
    tool_files=$(contents "$tooldeb")
    grep -qx "/usr/$bindir/vexil-report" <<<"$tool_files" || fail "vexil-report.deb lacks the tool"
    grep -q 'vexil-agent-tool' <<<"$tool_files" && fail "vexil-report.deb holds the agent-side tool"
    man=$(grep -E '^/usr/share/man/man1/vexil-report\.1\.gz$' <<<"$tool_files")
    if [ -n "$man" ]; then
      dpkg-deb -x "$tooldeb" "$work/tool-root"
      zcat "$work/tool-root$man" | grep -q '^\.TH "\{0,1\}VEXIL-REPORT' &&
        zcat "$work/tool-root$man" | grep -q 'check' &&
        pass "vexil-report has a manual page that names its commands" ||
        fail "the manual page of vexil-report is not a manual page of its commands"
    else
      fail "vexil-report.deb lacks /usr/share/man/man1/vexil-report.1.gz"
    fi
    # The server runs without the library and the stand-in; it only
    # suggests the tool its send and check run.
    field "$tooldeb" Depends | grep -qE 'libvexilerror|vexil-host-standin' &&
      fail "vexil-report depends on the agent's side: '$(field "$tooldeb" Depends)'"
    field "$tooldeb" Suggests | grep -qF 'vexil-agent-tool' &&
      pass "vexil-report suggests vexil-agent-tool" ||
      fail "vexil-report Suggests: '$(field "$tooldeb" Suggests)'"
  fi

  # dpkg refuses to install two packages that hold the same file.
  shared=$(for deb in "${packages[@]}"; do contents "$deb"; done | sort | uniq -d)
  [ -z "$shared" ] && pass "no file in two packages" || fail "files in two packages: $shared"

  # An agent's host: the agent's own libraries already stand in the system
  # library directory under the names of the stand-in's. Every package goes
  # into a scratch root beside them; none may replace or shadow them.
  scratch=$work/scratch-root
  mkdir -p "$scratch$usrlib"
  for name in "${host_libraries[@]}"; do
    printf "the agent's own lib%s\n" "$name" >"$scratch$usrlib/lib$name.so.$major.9.9"
    ln -s "lib$name.so.$major.9.9" "$scratch$usrlib/lib$name.so.$major"
    ln -s "lib$name.so.$major" "$scratch$usrlib/lib$name.so"
  done
  # Each of the agent's names with what stands there: a link's target, a
  # file's checksum.
  agent_sums() {
    local f
    for f in "$scratch$usrlib"/libvexilCommon* "$scratch$usrlib"/libzubUtil*; do
      if [ -L "$f" ]; then
        printf '%s -> %s\n' "${f#"$scratch"}" "$(readlink "$f")"
      elif [ -e "$f" ]; then
        printf '%s %s\n' "${f#"$scratch"}" "$(sha256sum <"$f" | cut -c1-64)"
      fi
    done
  }
  agent_before=$(agent_sums)
  unpacked_with=
  mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates" "$scratch/var/lib/dpkg/triggers"
  touch "$scratch/var/lib/dpkg/status" "$scratch/var/lib/dpkg/available"
  # dpkg itself, unpacking only: no maintainer script runs, nothing is
  # configured outside the scratch root.
  if dpkg --root="$scratch" --force-not-root --force-depends --force-bad-path \
    --log=/dev/null --unpack "${packages[@]}" >"$work/dpkg-root.log" 2>&1; then
    unpacked_with="dpkg --root --unpack"
  else
    tail -n 5 "$work/dpkg-root.log"
    for deb in "${packages[@]}"; do
      dpkg-deb -x "$deb" "$scratch" || fail "dpkg-deb -x $(basename "$deb")"
    done
    unpacked_with="dpkg-deb -x"
  fi
  expect_eq "the agent's own libraries are untouched after $unpacked_with" "$agent_before" "$(agent_sums)"
  for name in "${host_libraries[@]}"; do
    [ -f "$scratch$usrlib/$hostsub/lib$name.so.$version" ] ||
      fail "the stand-in lib$name is not in $usrlib/$hostsub of the scratch root"
  done
  [ -f "$scratch$usrlib/libvexilError.so.$version" ] ||
    fail "libvexilError is not in $usrlib of the scratch root"
  # The library itself reaches for no stand-in: inside the agent it runs on
  # the agent's libraries. The tool reaches for the stand-in only.
  runpath=$(readelf -d "$scratch$usrlib/libvexilError.so.$version" |
    sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  case $runpath in
    "" | '$ORIGIN/vexilError/host') pass "libvexilError's run path leads to no system library directory" ;;
    *) fail "libvexilError's run path is '$runpath'" ;;
  esac
  runpath=$(readelf -d "$scratch/usr/$bindir/vexil-agent-tool" |
    sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  case $runpath in
    *vexilError/host*) pass "vexil-agent-tool finds the stand-in through its run path ($runpath)" ;;
    *) fail "vexil-agent-tool's run path '$runpath' does not lead to the stand-in" ;;
  esac
  if [ "$has_tool" = 1 ]; then
    needed=$(readelf -d "$scratch/usr/$bindir/vexil-report" |
      sed -n 's/.*(\(NEEDED\|R\(UN\)\{0,1\}PATH\)).*\[\(.*\)\]/\3/p')
    grep -qE 'vexilError|vexilCommon|zubUtil' <<<"$needed" &&
      fail "the packaged vexil-report needs or searches the agent's side: $needed" ||
      pass "the packaged vexil-report needs neither libvexilError nor the stand-in"
  fi

  # --- a consumer built against the packages as installed --------------------
  # The packages' files at their own paths under /usr, as dpkg -i puts them,
  # but seen only by the commands run through in_namespace.sh: a mount
  # namespace of their own lays the unpacked packages over the system's /usr.
  # Nothing on the machine changes. The consumer is built as
  # docs/integration.md shows, with no search path of the test's own, and
  # started with the loader on its own.
  installed=$work/installed-root
  for deb in "${packages[@]}"; do
    dpkg-deb -x "$deb" "$installed" || fail "dpkg-deb -x $(basename "$deb")"
  done
  # An agent's host: the agent's own libraries, real ones, in the system
  # directory under the stand-in's names.
  agent=$work/agent-root
  mkdir -p "$agent$usrlib"
  for name in "${host_libraries[@]}"; do
    cp "$installed$usrlib/$hostsub/lib$name.so.$version" "$agent$usrlib/lib$name.so.$major"
  done
  plain_env=(env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_SYSROOT_DIR
    -u CMAKE_PREFIX_PATH -u LD_LIBRARY_PATH)
  with_packages=("${plain_env[@]}" "$source/tests/packaging/in_namespace.sh"
    --over /usr "$installed/usr:/usr" --)
  with_agent=("${plain_env[@]}" "$source/tests/packaging/in_namespace.sh"
    --over /usr "$agent/usr:$installed/usr:/usr" --)
  if ! "${with_packages[@]}" test -f "$usrlib/pkgconfig/vexilError.pc" >"$work/namespace.log" 2>&1; then
    cat "$work/namespace.log"
    if [ "$(id -u)" -eq 0 ]; then
      fail "cannot lay the packages over /usr in a mount namespace"
    else
      echo "skip: no mount namespace for a non-root user here; the consumer is not built against the installed packages"
    fi
  else
    installed_consumers=()
    installed_labels=()
    build_installed() {
      local how=$1 dir=$work/installed-consumer-$1
      run_logged "$work/installed-$how.log" "${with_packages[@]}" \
        "$cmake" -S "$source/examples/consumer" -B "$dir" -G "$generator" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${strict_flags[*]}" \
        -DVEXIL_DISCOVERY="$how" &&
        run_logged "$work/installed-$how.log" "${with_packages[@]}" "$cmake" --build "$dir" ||
        return 1
      installed_consumers+=("$dir/vexil-consumer")
      installed_labels+=("consumer ($how, Debian packages)")
      pass "consumer built against the installed packages with VEXIL_DISCOVERY=$how"
    }
    build_installed config || fail "consumer does not build against the packages with find_package"
    build_installed pkg-config ||
      fail "consumer does not build against the packages with pkg_check_modules"
    # shellcheck disable=SC2016
    if run_logged "$work/installed-flags.log" "${with_packages[@]}" sh -c \
      '"$1" -std=c++17 $2 -o "$3" "$4" $(pkg-config --cflags --libs vexilError)' sh \
      "$cxx" "${strict_flags[*]}" "$work/installed-flags" "$source/examples/consumer/main.cpp"; then
      installed_consumers+=("$work/installed-flags")
      installed_labels+=("consumer (pkg-config flags, Debian packages)")
      pass "consumer built against the installed packages from pkg-config --cflags --libs"
    else
      fail "consumer does not build against the packages from pkg-config --cflags --libs"
    fi

    for i in "${!installed_consumers[@]}"; do
      send_report "${installed_labels[$i]}" "${with_packages[@]}" "${installed_consumers[$i]}"
    done

    # Where the stand-in's two names resolve. The stand-in serves only a
    # program built against it, both names from the same place, and the
    # environment can still choose the agent's (a run path, not an RPATH);
    # libvexilError itself reaches for no stand-in.
    #   label | program | host (packages, agent) | LD_LIBRARY_PATH | where both come from
    resolution_cases=()
    for i in "${!installed_consumers[@]}"; do
      resolution_cases+=(
        "${installed_labels[$i]}|${installed_consumers[$i]}|packages||$usrlib/$hostsub"
        "${installed_labels[$i]}, the agent's libraries in $usrlib|${installed_consumers[$i]}|agent||$usrlib/$hostsub"
        "${installed_labels[$i]}, LD_LIBRARY_PATH=$usrlib|${installed_consumers[$i]}|agent|$usrlib|$usrlib")
    done
    resolution_cases+=(
      "libvexilError.so.$major, the agent's libraries in $usrlib|$usrlib/libvexilError.so.$major|agent||$usrlib"
      "vexil-agent-tool (Debian package)|/usr/$bindir/vexil-agent-tool|packages||$usrlib/$hostsub")
    for case in "${resolution_cases[@]}"; do
      IFS='|' read -r label program host path want <<<"$case"
      if [ "$host" = agent ]; then
        run=("${with_agent[@]}")
      else
        run=("${with_packages[@]}")
      fi
      # The directory as a path without links: /lib is /usr/lib on a merged /usr.
      got=$("${run[@]}" env ${path:+LD_LIBRARY_PATH=$path} ldd "$program" 2>&1 |
        awk '$1 ~ /^lib(vexilCommon|zubUtil)\.so\./ { print $1, $3 }' | sort |
        while read -r soname where; do
          echo "$soname $(realpath -m "$(dirname "$where")")/$(basename "$where")"
        done)
      expect_eq "$label: the stand-in's names resolve in $want" "libvexilCommon.so.$major $want/libvexilCommon.so.$major
libzubUtil.so.$major $want/libzubUtil.so.$major" "$got"
    done
  fi
else
  echo "skip: dpkg-deb is not installed, no Debian package checks"
fi

expect_eq "reports received" "$n" "$(find "$work/received" -name '*.body' | wc -l)"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all install checks passed"
