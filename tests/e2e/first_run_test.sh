#!/usr/bin/env bash
# The first run on a machine where packages are missing: one the relay needs
# (libutf8proc-dev) and several that only the tests need. ./run.sh installs
# the relay's package and no other (nor does it look for a browser, a web
# server or collectd), builds the relay through ccache and starts it (here
# with -h, so it prints the usage block and ends); ./test.sh installs all of
# them and goes on past its set-up. A copy of the working tree is used, with
# stand-ins for dpkg-query (which records what it is asked about and reports
# the packages below missing until the stand-in apt-get has "installed"
# something) and apt-get (which records its calls). It runs in a private mount
# namespace with its own copy of /usr/sbin, so the case with and the case
# without an existing /usr/sbin/policy-rc.d are both tried without touching the
# machine's own.
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
  exec unshare -m "$0" --inside
fi

src=$PWD
scratch=$(mktemp -d /tmp/metricfeed-first-run.XXXXXX)
trap 'umount /usr/sbin 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tree" "$scratch/bin" "$scratch/state" "$scratch/sbin"
cp -a /usr/sbin/. "$scratch/sbin/"
mount --bind "$scratch/sbin" /usr/sbin

# The tree as a fresh clone has it: no build directories, no installed node modules.
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude=./tests/e2e/node_modules -cf - . |
  tar -C "$scratch/tree" -xf -

# The package building and running the relay needs that the stand-ins report
# missing, and those that only ./test.sh's tests and checks need.
run_missing=libutf8proc-dev
test_missing=(libgtest-dev libbenchmark-dev clang-format clang-tidy python3-websockets
  collectd-core nginx chromium dpkg-dev)
# What ./run.sh must neither install nor look for.
never_for_run=(chromium nginx collectd-core)

export STANDIN_STATE=$scratch/state STANDIN_MISSING="$run_missing ${test_missing[*]}"
cat >"$scratch/bin/dpkg-query" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$STANDIN_STATE/dpkg-query.log"
for a; do
  for m in $STANDIN_MISSING; do
    if [ "$a" = "$m" ] && [ ! -e "$STANDIN_STATE/installed" ]; then
      echo "dpkg-query: no packages found matching $a" >&2
      exit 1
    fi
  done
done
exec /usr/bin/dpkg-query "$@"
STANDIN
cat >"$scratch/bin/apt-get" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$STANDIN_STATE/apt-get.log"
case " $* " in
  *" install "*)
    if [ -e "$STANDIN_STATE/apt-get-fails" ]; then
      echo "E: Unable to locate package libutf8proc-dev" >&2
      exit 100
    fi
    touch "$STANDIN_STATE/installed" ;;
esac
exit 0
STANDIN
chmod +x "$scratch/bin/dpkg-query" "$scratch/bin/apt-get"
export PATH=$scratch/bin:$PATH

failures=0
check() {  # check DESCRIPTION COMMAND...: reports and counts a failed check
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

# run_case POLICY(present|absent) COMMAND...: one first run from a fresh state.
run_case() {
  local policy=$1; shift
  rm -f "$STANDIN_STATE/installed" "$STANDIN_STATE/apt-get.log" "$STANDIN_STATE/dpkg-query.log"
  if [[ $policy == present ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
  else
    rm -f /usr/sbin/policy-rc.d
  fi
  echo "== $* (policy-rc.d $policy)"
  set +e
  (cd "$scratch/tree" && "$@") >"$scratch/out" 2>"$scratch/err"
  status=$?
  set -e
  cat "$scratch/out" "$scratch/err"
  if [[ $policy == present ]]; then
    check "an existing policy-rc.d is kept" test -e /usr/sbin/policy-rc.d
  else
    check "the policy-rc.d made for the installation is removed" test ! -e /usr/sbin/policy-rc.d
  fi
}

not_grep() { ! grep -qxF "$1" "$2"; }
# The packages the (one) install line of the stand-in apt-get's log names.
installed_by() { sed -n 's/^\(.* \)\?install .*--no-install-recommends //p' "$STANDIN_STATE/apt-get.log" | tr ' ' '\n'; }
# asked_for PACKAGE: the set-up installed PACKAGE; looked_for: asked dpkg-query.
asked_for() { installed_by | grep -xF "$1" >/dev/null; }
not_asked_for() { ! asked_for "$1"; }
not_looked_for() { ! grep -qE "(^| )$1( |\$)" "$STANDIN_STATE/dpkg-query.log"; }

usage_of='Usage of build/release/main/metricfeed:'
first=1
for policy in present absent; do
  run_case "$policy" ./run.sh -h
  check "./run.sh -h ends with status 0" test "$status" = 0
  check "apt-get installed the missing package" asked_for "$run_missing"
  for p in "${test_missing[@]}"; do
    check "./run.sh does not install $p" not_asked_for "$p"
  done
  for p in "${never_for_run[@]}"; do
    check "./run.sh does not look for $p" not_looked_for "$p"
  done
  check "the usage block is printed" grep -qxF "$usage_of" "$scratch/err"
  check "each step says what it does" grep -q '^run: building the relay' "$scratch/err"
  if ((first)); then
    check "the build shows its own progress" grep -q '^\[[0-9]*/[0-9]*\] ' "$scratch/err"
    check "the build goes through ccache" \
      grep -q '^CMAKE_CXX_COMPILER_LAUNCHER:.*ccache$' "$scratch/tree/build/release/CMakeCache.txt"
    first=0
  fi

  run_case "$policy" env METRICFEED_SETUP_ONLY=1 ./test.sh
  check "./test.sh ends its set-up with status 0" test "$status" = 0
  check "./test.sh goes on after set-up" grep -q '^== set-up done' "$scratch/out"
  for p in "$run_missing" "${test_missing[@]}"; do
    check "./test.sh installs $p" asked_for "$p"
  done
done

# A failing installation stops the run, says which step failed and shows what
# apt-get printed.
for policy in present absent; do
  touch "$STANDIN_STATE/apt-get-fails"
  run_case "$policy" ./run.sh -h
  check "a failed installation ends ./run.sh with an error status" test "$status" != 0
  check "the failed step is named" grep -q '^setup: error: installing libutf8proc-dev failed' "$scratch/err"
  check "apt-get's own error is shown" grep -q '^E: Unable to locate package' "$scratch/err"
  check "the run says that its set-up failed" grep -q '^run: set-up failed' "$scratch/err"
  check "the relay is not started" not_grep "$usage_of" "$scratch/err"
done

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
