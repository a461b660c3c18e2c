#!/usr/bin/env bash
# The Debian package, built from this build with CPack: its dependencies come
# from dpkg-shlibdeps and name only runtime libraries; dpkg -i installs it, the
# installed relay prints its usage, the unit passes systemd-analyze verify and
# is exposed no more than 2.0 by systemd-analyze security; the unit is enabled
# and started on install and stopped on removal; a purge leaves nothing behind.
# It runs in a private mount namespace whose /run/systemd/system makes the
# package scripts believe that systemd runs; stand-ins for systemctl and
# deb-systemd-invoke record what the scripts ask of it.
#   tests/e2e/package_test.sh BUILD_DIR
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
  build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
  exec unshare -m "$0" --inside "$build"
fi
build=$2
src=$PWD

if dpkg-query -W -f='${Status}' metricfeed 2>/dev/null | grep -q 'installed'; then
  echo "metricfeed is installed on this machine; this test would remove it" >&2
  exit 1
fi

scratch=$(mktemp -d /tmp/metricfeed-package.XXXXXX)
installed=0
cleanup() {
  if ((installed)); then dpkg --purge metricfeed >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
same() { [[ $1 == "$2" ]] || { printf 'expected: %q\nactual:   %q\n' "$2" "$1"; return 1; }; }

# Files of the package, by name, wherever the system keeps them.
leftovers() {
  find /etc /usr /var /opt /srv -xdev \( -path "$src" -o -path "$build" -o -path /var/tmp \) -prune \
    -o -name '*metricfeed*' -print 2>/dev/null | sort
}

echo "== package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/metricfeed_*.deb)
dpkg-deb --info "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
check "dependencies were found by dpkg-shlibdeps" grep -q 'libc6 (>=' <<<"$depends"
ships_library() {  # every named package ships a shared library
  local p
  for p; do dpkg-query -L "$p" | grep '/lib/.*\.so\.[0-9]' >/dev/null || { echo "not a library: $p"; return 1; }; done
}
check "every dependency is a runtime library" \
  ships_library $(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/metricfeed ./usr/lib/systemd/system/metricfeed.service \
  ./usr/share/doc/metricfeed/README.md \
  ./usr/share/doc/metricfeed/examples/collectd.conf.d/metricfeed.conf \
  ./usr/share/doc/metricfeed/examples/collectd.conf.d/metricfeed-sender.conf \
  ./usr/share/doc/metricfeed/examples/collectd.conf.d/metricfeed-aggregator.conf \
  ./usr/share/doc/metricfeed/examples/nginx/metricfeed.conf; do
  check "the package holds $f" grep -qxF "$f" <<<"$contents"
done

# systemd as the package scripts see it: running, with the starts, stops and
# reloads they ask for recorded (deb-systemd-helper's own use of systemctl,
# to make the enable links, goes to the real one).
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system "$scratch/bin"
cat >"$scratch/bin/deb-systemd-invoke" <<STANDIN
#!/bin/sh
echo "deb-systemd-invoke \$*" >>$scratch/systemd.log
STANDIN
cat >"$scratch/bin/systemctl" <<STANDIN
#!/bin/sh
case " \$* " in
  *" daemon-reload "*) echo "systemctl \$*" >>$scratch/systemd.log ;;
  *) exec /usr/bin/systemctl "\$@" ;;
esac
STANDIN
chmod +x "$scratch/bin/deb-systemd-invoke" "$scratch/bin/systemctl"
export PATH=$scratch/bin:$PATH
before=$(leftovers)

echo "== install"
installed=1
dpkg -i "$deb"
check "the unit is started on install" grep -qx 'deb-systemd-invoke start metricfeed.service' "$scratch/systemd.log"
check "the unit is enabled on install" \
  test -L /etc/systemd/system/multi-user.target.wants/metricfeed.service
listed=$(dpkg -L metricfeed)
check "every file dpkg lists is there" bash -c 'while read -r f; do [[ -e $f ]] || exit 1; done' <<<"$listed"

set +e
/usr/bin/metricfeed -h >"$scratch/h.out" 2>"$scratch/h.err"
status=$?
set -e
check "metricfeed -h ends with status 0" same "$status" 0
check "metricfeed -h prints the usage block on standard error" same "$(cat "$scratch/h.err")" \
  "$(printf 'Usage of /usr/bin/metricfeed:\n  -log-level string\n    \tLog level. One of: debug, info, warn, error (default "info")')"
check "metricfeed -h prints nothing on standard output" test ! -s "$scratch/h.out"

unit=/usr/lib/systemd/system/metricfeed.service
systemd-analyze verify "$unit" >"$scratch/verify" 2>&1 && status=0 || status=$?
cat "$scratch/verify"
check "systemd-analyze verify passes" same "$status" 0
check "systemd-analyze verify warns of nothing" test ! -s "$scratch/verify"
systemd-analyze security --offline=true --no-pager "$unit" >"$scratch/security" 2>&1 || true
score=$(sed -n 's/.*Overall exposure level for metricfeed.service: \([0-9.]*\).*/\1/p' "$scratch/security")
echo "exposure: ${score:-none}"
check "the unit's exposure is 2.0 or lower" awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }'

echo "== purge"
: >"$scratch/systemd.log"
dpkg --purge metricfeed
installed=0
check "the unit is stopped on removal" grep -qx 'deb-systemd-invoke stop metricfeed.service' "$scratch/systemd.log"
check "no file dpkg listed is left" \
  bash -c 'while read -r f; do [[ -d $f || ! -e $f ]] || { echo "left: $f"; exit 1; }; done' <<<"$listed"
check "nothing of the package is left" same "$(leftovers)" "$before"

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
