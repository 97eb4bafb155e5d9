#!/usr/bin/env bash
# "check && pass || fail" is safe here: pass only prints.
# shellcheck disable=SC2015

# The vexil-report package as an operator's install of a service: its file
# list, conffiles and maintainer scripts; the unit, verified by
# systemd-analyze where the package puts it; the system user its sysusers
# file makes; the logrotate file, read by logrotate with that user present;
# the sample settings (no usable key: serve must refuse them until one is
# set); and postinst run against the packaged files. No service is started
# under systemd: the files are what is tested.
#
#   check_service.sh DEB_DIR SOURCE_DIR TOOL
#
# DEB_DIR holds the packages (build_debs.sh); TOOL is a vexil-report to run.
# Environment (set by CTest): VEXIL_VERSION.
set -uo pipefail

debs=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
tool=$3
version=${VEXIL_VERSION:?}
in_namespace=$source/tests/packaging/in_namespace.sh

unit_path=/usr/lib/systemd/system/vexil-report.service
sysusers_path=/usr/lib/sysusers.d/vexil-report.conf
conf_path=/etc/vexil-report/serve.conf
logrotate_path=/etc/logrotate.d/vexil-report
doc_path=/usr/share/doc/vexil-report/operations.md.gz
user=vexil-report

work=$(mktemp -d "${TMPDIR:-/tmp}/vexil-service.XXXXXX")
serve_pid=
cleanup() {
  if [ -n "$serve_pid" ]; then
    kill "$serve_pid" 2>/dev/null
    wait "$serve_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
die() {
  echo "FAIL: $*"
  exit 1
}
expect_eq() {
  local what=$1 want=$2 got=$3
  if [ "$want" = "$got" ]; then
    pass "$what"
  else
    fail "$what: want '$want', got '$got'"
  fi
}

for program in dpkg-deb systemd-analyze systemd-sysusers logrotate; do
  command -v "$program" >/dev/null || die "$program is not installed (run's PACKAGES)"
done

# --- the package -------------------------------------------------------------
deb=$debs/vexil-report_${version}-1_$(dpkg --print-architecture).deb
[ -f "$deb" ] || die "cpack made no $(basename "$deb")"
root=$work/root
dpkg-deb -x "$deb" "$root" || die "dpkg-deb -x"

# Each file where systemd, logrotate and an operator look for it, with the
# owner and mode it is packaged with (the settings' group comes from postinst).
listing=$(dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print $6, $1, $2 }')
for want in "$unit_path -rw-r--r-- root/root" "$sysusers_path -rw-r--r-- root/root" \
  "$conf_path -rw-r----- root/root" "$logrotate_path -rw-r--r-- root/root" \
  "$doc_path -rw-r--r-- root/root"; do
  grep -qxF "$want" <<<"$listing" && pass "packaged: $want" ||
    fail "not packaged as '$want': $(grep -F "${want%% *} " <<<"$listing")"
done
zcat "$root$doc_path" 2>/dev/null | cmp -s - "$source/docs/operations.md" &&
  pass "operations.md is the one of the source" || fail "$doc_path is not docs/operations.md"

# Every file under /etc is a conffile, and only those.
expect_eq "conffiles" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' |
  grep '^/etc/' | sort | xargs)" "$(dpkg-deb -I "$deb" conffiles 2>/dev/null | sort | xargs)"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{ sub(/^\.\//, "", $6); print $6, $1 }')
for script in postinst prerm postrm; do
  grep -qxF "$script -rwxr-xr-x" <<<"$control" && pass "$script is an executable maintainer script" ||
    fail "$script: '$(grep "^$script " <<<"$control")'"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -qF 'systemd | adduser' <<<"$depends" && pass "Depends names what makes the user" ||
  fail "Depends '$depends' names neither systemd-sysusers nor adduser"

# --- the unit ----------------------------------------------------------------
unit=$root$unit_path
# The settings the service needs, as systemd reads them (last one wins).
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
for want in "ExecStart=/usr/bin/vexil-report serve --conf $conf_path" \
  "ExecReload=/bin/kill -HUP \$MAINPID" "User=$user" "Group=$user" \
  "StateDirectory=vexil-report" "NoNewPrivileges=yes" "ProtectSystem=strict" \
  "ProtectHome=yes" "PrivateTmp=yes" "CapabilityBoundingSet=" "WantedBy=multi-user.target"; do
  expect_eq "unit: ${want%%=*}" "${want#*=}" "$(unit_value "${want%%=*}")"
done
nofile=$(unit_value LimitNOFILE)
[[ $nofile =~ ^[0-9]+$ ]] && [ "$nofile" -ge 65536 ] && pass "unit: LimitNOFILE=$nofile" ||
  fail "unit: LimitNOFILE='$nofile', want a number of 65536 or more"
expect_eq "the sysusers file makes the unit's user" "u $user" \
  "$(grep -v '^#' "$root$sysusers_path" | awk 'NF { print $1, $2 }')"

namespace=1
"$in_namespace" --over /usr "$root/usr:/usr" -- test -x /usr/bin/vexil-report >"$work/ns.log" 2>&1 ||
  namespace=0
if [ "$namespace" = 0 ]; then
  cat "$work/ns.log"
  [ "$(id -u)" -eq 0 ] && fail "cannot lay the package over /usr in a mount namespace"
fi

# systemd-analyze verify with the package's /usr laid over the system's: the
# unit as packaged, its programs and its manual page where it names them.
# Silence is success: verify exits 0 on keys it ignores.
#   verify_unit LABEL LAYERS
verify_unit() {
  local out
  out=$("$in_namespace" --over /usr "$2:/usr" -- systemd-analyze verify "$unit_path" 2>&1)
  local status=$?
  [ "$status" -eq 0 ] && [ -z "$out" ] && return 0
  echo "  $1: exit $status: $out" | head -n 5
  return 1
}
if [ "$namespace" = 1 ]; then
  verify_unit "the packaged unit" "$root/usr" && pass "systemd-analyze verify $unit_path" ||
    fail "systemd-analyze verify rejects the packaged unit"
  # The check rejects a broken unit: one fault each.
  #   label | sed expression
  broken_units=(
    "a misspelt key|s/^ProtectSystem=/ProtectSystm=/"
    "a value systemd cannot parse|s/^ProtectSystem=strict/ProtectSystem=stricter/"
    "a program that is not there|s|^ExecStart=/usr/bin/vexil-report|ExecStart=/usr/bin/vexil-reporter|"
    "a misspelt section|s/^\[Service\]/[Servce]/"
  )
  for case in "${broken_units[@]}"; do
    label=${case%%|*}
    broken=$work/broken/$label
    mkdir -p "$broken$(dirname "$unit_path")"
    sed "${case#*|}" "$unit" >"$broken$unit_path"
    if cmp -s "$unit" "$broken$unit_path"; then
      fail "broken unit '$label': the expression changed nothing"
    elif verify_unit "$label" "$broken/usr:$root/usr" >/dev/null; then
      fail "systemd-analyze verify accepts a unit with $label"
    else
      pass "a unit with $label is rejected"
    fi
  done
else
  echo "skip: no mount namespace; the unit is verified with ExecStart rewritten to $tool"
  mkdir -p "$work/verify"
  sed "s|^ExecStart=/usr/bin/vexil-report |ExecStart=$tool |" "$unit" >"$work/verify/vexil-report.service"
  if out=$(systemd-analyze verify --man=no "$work/verify/vexil-report.service" 2>&1) &&
    [ -z "$out" ]; then
    pass "systemd-analyze verify (ExecStart rewritten)"
  else
    fail "systemd-analyze verify: $out"
  fi
fi

# --- the system user -----------------------------------------------------------
# systemd-sysusers into a copy of the machine's user database.
users=$work/users
mkdir -p "$users/etc"
cp /etc/passwd /etc/group "$users/etc/"
[ -f /etc/shadow ] && cp /etc/shadow "$users/etc/"
[ -f /etc/gshadow ] && cp /etc/gshadow "$users/etc/"
if systemd-sysusers --root="$users" "$root$sysusers_path" >"$work/sysusers.log" 2>&1; then
  IFS=: read -r _ _ uid gid _ home shell < <(grep "^$user:" "$users/etc/passwd")
  if [ -n "${uid:-}" ] && [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] &&
    [ "$home" = /var/lib/vexil-report ] && [ "$shell" = /usr/sbin/nologin ]; then
    pass "systemd-sysusers makes the system user $user (uid $uid, no login)"
  else
    fail "systemd-sysusers made: '$(grep "^$user:" "$users/etc/passwd")'"
  fi
  expect_eq "$user's group" "$gid" "$(awk -F: -v u="$user" '$1 == u { print $3 }' "$users/etc/group")"
else
  cat "$work/sysusers.log"
  fail "systemd-sysusers rejects $sysusers_path"
fi

# --- logrotate -------------------------------------------------------------------
# logrotate -d reads the file and does nothing; it exits 0 on a line it
# ignores, so the test reads its messages. Run with the service's user in
# the user database, as on a host where postinst ran.
#   logrotate_reads LABEL FILE
logrotate_reads() {
  local out
  out=$("$in_namespace" --bind "$users/etc/passwd" /etc/passwd --bind "$users/etc/group" /etc/group \
    -- logrotate -d -s "$work/logrotate.state" "$2" 2>&1)
  local status=$?
  if [ "$status" -eq 0 ] && ! grep -q '^error:' <<<"$out" &&
    grep -q '^Handling 1 logs' <<<"$out" && grep -q 'reports.jsonl' <<<"$out"; then
    return 0
  fi
  echo "  $1: exit $status: $(grep -m 3 '^error:' <<<"$out")"
  return 1
}
if [ "$namespace" = 1 ]; then
  logrotate_reads "the packaged file" "$root$logrotate_path" &&
    pass "logrotate -d reads $logrotate_path" || fail "logrotate -d rejects $logrotate_path"
  for case in "an unknown directive|s/notifempty/notifempti/" \
    "a user that does not exist|s/create 0640 $user $user/create 0640 $user-nobody $user/"; do
    label=${case%%|*}
    sed "${case#*|}" "$root$logrotate_path" >"$work/broken.logrotate"
    if cmp -s "$root$logrotate_path" "$work/broken.logrotate"; then
      fail "broken logrotate file '$label': the expression changed nothing"
    elif logrotate_reads "$label" "$work/broken.logrotate" >/dev/null; then
      fail "logrotate -d accepts a file with $label"
    else
      pass "a logrotate file with $label is rejected"
    fi
  done
fi
grep -q 'systemctl reload vexil-report.service' "$root$logrotate_path" &&
  pass "logrotate has the service reopen the journal" || fail "logrotate's postrotate does not reload the service"
# The journal logrotate rotates is the one the sample settings suggest.
expect_eq "the sample's journal is the rotated file" \
  "$(sed -n 's/^\(\/[^ ]*\) {$/\1/p' "$root$logrotate_path")" \
  "$(sed -n 's/^#journal = //p' "$root$conf_path")"

# --- the sample settings ---------------------------------------------------------
conf=$root$conf_path
expect_eq "the sample sets listen and out, nothing else" "listen out" \
  "$(grep -Ev '^[[:space:]]*(#|$)' "$conf" | sed 's/[[:space:]]*=.*//' | xargs)"
expect_eq "the sample stores in the unit's state directory" "/var/lib/$(unit_value StateDirectory)" \
  "$(sed -n 's/^out = //p' "$conf")"
grep -q '^#payload_key =' "$conf" && pass "the sample leaves payload_key to the operator" ||
  fail "the sample does not show where payload_key goes"
# serve must refuse the sample as it stands, and take it once a key is set.
# Options on the command line, as serve takes them before it reads the
# rest from the file.
#   serve_with CONF: prints the address it listens on, or nothing when it stopped.
serve_with() {
  local log=$work/serve-$RANDOM.log address=
  "$tool" serve --listen 127.0.0.1:0 --conf "$1" --out "$work/store" >"$log" 2>&1 &
  serve_pid=$!
  for _ in $(seq 300); do
    address=$(sed -n 's/^listening on //p' "$log")
    [ -n "$address" ] && break
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$address" ]; then
    kill "$serve_pid" 2>/dev/null
  fi
  wait "$serve_pid" 2>/dev/null
  serve_pid=
  echo "$address"
  cat "$log" >"$work/serve-last.log"
}
if [ -z "$(serve_with "$conf")" ] && grep -q 'payload_key' "$work/serve-last.log"; then
  pass "serve refuses the sample without a payload key ($(grep -m 1 'payload_key' "$work/serve-last.log"))"
else
  fail "serve started on the sample settings, which hold no key: $(cat "$work/serve-last.log")"
fi
cp "$conf" "$work/keyed.conf"
echo 'payload_key = Q7#mv2Lx' >>"$work/keyed.conf"
[ -n "$(serve_with "$work/keyed.conf")" ] && pass "serve takes the sample once a key is set" ||
  fail "serve refuses the sample with a key: $(cat "$work/serve-last.log")"

# --- postinst ------------------------------------------------------------------
# dpkg's configure step, with the package's files laid over /usr and /etc
# and /etc writable into a scratch layer.
if [ "$namespace" = 1 ]; then
  machine_users=$(cat /etc/passwd /etc/group)
  dpkg-deb -e "$deb" "$work/control"
  upper=$work/etc-upper
  # shellcheck disable=SC2016
  if "$in_namespace" --over /usr "$root/usr:/usr" --over /etc "$root/etc:/etc" "$upper" -- \
    sh -c '"$1" configure "" && getent passwd "$2" | cut -d: -f1,6,7 &&
      stat -c "%U:%G %a" "$3"' sh "$work/control/postinst" "$user" "$conf_path" \
    >"$work/postinst.log" 2>&1; then
    expect_eq "postinst: the user and the settings' owner and mode" \
      "$user:/var/lib/vexil-report:/usr/sbin/nologin root:$user 640" \
      "$(tail -n 2 "$work/postinst.log" | xargs)"
  else
    cat "$work/postinst.log"
    fail "postinst configure failed"
  fi
  [ "$machine_users" = "$(cat /etc/passwd /etc/group)" ] ||
    fail "postinst changed the machine's own user database"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all service checks passed"
