#!/usr/bin/env bash
# vexil-report carries neither libvexilError nor the stand-in of the agent's
# libraries; vexil-agent-tool, beside it, sends a report to a loopback serve
# and checks the settings against it, directly and through vexil-report.
#
# Usage: agent_tool_apart.sh VEXIL_REPORT VEXIL_AGENT_TOOL SONAME...
set -u
report=$1
tool=$2
shift 2
sonames=("$@")

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- what each program needs from the loader -----------------------------
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
[ "${#sonames[@]}" -eq 3 ] || fail "expected the three sonames, got: ${sonames[*]}"
report_needs=$(needed "$report")
tool_needs=$(needed "$tool")
[ -n "$report_needs" ] || fail "readelf shows nothing vexil-report needs"
for soname in "${sonames[@]}"; do
  if grep -qxF "$soname" <<<"$report_needs"; then
    fail "vexil-report needs $soname"
  else
    pass "vexil-report does not need $soname"
  fi
  grep -qxF "$soname" <<<"$tool_needs" && pass "vexil-agent-tool needs $soname" ||
    fail "vexil-agent-tool does not need $soname: $tool_needs"
done
# Nor does the loader bring them in through another library.
loaded=$(ldd "$report")
for soname in "${sonames[@]}"; do
  grep -qF "$soname" <<<"$loaded" && fail "ldd vexil-report loads $soname"
done

# --- end to end ---------------------------------------------------------------
umask 077
key='Tq4#vd9Z'
mkdir -p "$work/app/conf" "$work/alone"
printf 'payload_key = %s\nlisten = 127.0.0.1:0\nout = %s/store\n' "$key" "$work" >"$work/serve.conf"
"$report" serve --conf "$work/serve.conf" >"$work/serve.out" 2>"$work/serve.err" &
server=$!
for _ in $(seq 1 600); do
  grep -q '^listening on ' "$work/serve.out" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.out")
if [ -z "$port" ]; then
  fail "serve did not start: $(cat "$work/serve.err")"
  exit 1
fi
printf 'server = 127.0.0.1:%s\npayload_key = %s\n' "$port" "$key" >"$work/app/conf/report.conf"
export VEXIL_APP_DIR=$work/app
unset VEXIL_REPORT_CONF VEXIL_AGENT_CONF

out=$("$tool" send error --errno 7 "straight from the tool" 2>&1) &&
  [ "$out" = "error: true" ] && pass "vexil-agent-tool send error" ||
  fail "vexil-agent-tool send error: $out"
out=$("$report" send error --errno 8 "through vexil-report" 2>&1) &&
  [ "$out" = "error: true" ] && pass "vexil-report send runs the tool" ||
  fail "vexil-report send: $out"
issues=$("$report" issues --conf "$work/serve.conf" --json)
for text in "straight from the tool" "through vexil-report"; do
  grep -qF "$text" <<<"$issues" && pass "stored: $text" || fail "not stored: $text ($issues)"
done
# The records name the program that made the library's calls.
grep -qF '"app":"vexil-agent-tool"' <<<"$issues" && pass "the records name vexil-agent-tool" ||
  fail "the records do not name vexil-agent-tool: $issues"

for how in "$tool" "$report"; do
  out=$("$how" check --app-dir "$work/app" 2>&1)
  status=$?
  [ "$status" -eq 0 ] && grep -q '^ok: *the server takes this payload key' <<<"$out" &&
    pass "$(basename "$how") check finds the server takes the key" ||
    fail "$(basename "$how") check exited $status: $out"
  grep -qF "$key" <<<"$out" && fail "$(basename "$how") check printed the key"
done
# A wrong key on the agent's side: the server tells it apart.
printf 'server = 127.0.0.1:%s\npayload_key = %s\n' "$port" 'wrong-k1' >"$work/app/conf/report.conf"
out=$("$tool" check --app-dir "$work/app" 2>&1)
[ $? -eq 1 ] && grep -q 'refuses this payload key' <<<"$out" &&
  pass "check says the server refuses another key" || fail "check with a wrong key: $out"

# --- vexil-report alone ---------------------------------------------------------
# It runs without any of the project's libraries, and says where send went.
cp "$report" "$work/alone/vexil-report"
out=$(env -u LD_LIBRARY_PATH "$work/alone/vexil-report" --version 2>&1) &&
  pass "vexil-report runs copied away from the build: $out" || fail "vexil-report alone: $out"
out=$("$work/alone/vexil-report" send error --errno 1 x 2>&1)
status=$?
[ "$status" -eq 1 ] && grep -q 'install the vexil-agent-tool package' <<<"$out" &&
  pass "vexil-report send without the tool says where it went" ||
  fail "vexil-report send without the tool exited $status: $out"

[ "$failures" -eq 0 ] || {
  echo "$failures failures"
  exit 1
}
echo "all passed"
