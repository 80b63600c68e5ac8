#!/bin/sh
# Builds the Debian packages with scripts/package and checks them with
# lintian, installs all three on this machine, builds the consumer project
# against the installed files with find_package and with pkg-config, runs
# metrics-tee and reads its manual page, checks its service unit with
# systemd-analyze and runs the unit's command line, then purges the packages
# and checks that nothing of them is left. Any of the three already installed is purged
# too. It changes the machine, so it needs root and runs from .ci/run rather
# than from ctest.
# usage: tests/debian_package_test.sh
set -eu
cd "$(dirname "$0")/.."

fail() {
  echo "debian_package_test: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run as root: it installs and removes packages"

packages="libvorel-metrics0.1 libvorel-metrics-dev metrics-tee"
upstream=$(dpkg-parsechangelog --show-field Version)
upstream=${upstream%-*}
multiarch=$(dpkg-architecture --query DEB_HOST_MULTIARCH)
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH

# Prints those of the packages that dpkg knows in any state but
# "not-installed", config files kept included.
known_packages() {
  for package in $packages; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) ||
      continue
    [ "$status" = not-installed ] || echo "$package"
  done
}
purge() {
  known=$(known_packages)
  # shellcheck disable=SC2086
  [ -z "$known" ] || dpkg --purge $known
}

scratch=$(mktemp -d)
trap 'purge >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT

echo "== build"
DIST_DIR=$scratch/dist scripts/package
debs=$(ls "$scratch"/dist/*.deb)
# The packages' version: the release's, or, built from a commit that is
# not a release, one that names the commit.
version=$(dpkg-deb --field "$scratch"/dist/metrics-tee_*.deb Version)
case $version in
  "$upstream"-*) ;;
  "$upstream"+git*.*-*) ;;
  *) fail "the packages' version $version is neither $upstream-N nor $upstream+gitDATE.HASH-N" ;;
esac

echo "== lintian: no error, no warning that is not overridden with a reason"
# shellcheck disable=SC2086
lintian --display-info --pedantic --fail-on error,warning $debs ||
  fail "lintian found errors or warnings"

echo "== programs built against the library depend on its version"
depends=$(dpkg-deb --field "$scratch/dist/metrics-tee_${version}_"*.deb Depends)
echo "Depends: $depends"
echo "$depends" | grep -qF "libvorel-metrics0.1 (>= $upstream)" ||
  fail "metrics-tee does not depend on libvorel-metrics0.1 (>= $upstream)"

echo "== install"
purge
# Every path of the packages that is not there yet must be gone again after
# the purge; folders such as /usr/bin are there before and stay.
for deb in $debs; do dpkg-deb --contents "$deb"; done |
  awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort -u \
  >"$scratch/paths"
while read -r path; do
  if [ ! -e "$path" ] && [ ! -L "$path" ]; then echo "$path"; fi
done <"$scratch/paths" >"$scratch/new-paths"
# shellcheck disable=SC2086
dpkg -i $debs
# shellcheck disable=SC2086
dpkg-query -W $packages
ldconfig -p | grep -F "libvorel_metrics.so.0.1 (" ||
  fail "the ldconfig cache lacks the library: its trigger did not run"

echo "== find_package finds the installed CMake package"
cmake -S tests/consumer -B "$scratch/find" >/dev/null
grep -qx "vorel_metrics_DIR:PATH=/usr/lib/$multiarch/cmake/vorel_metrics" \
  "$scratch/find/CMakeCache.txt" ||
  fail "find_package did not use /usr/lib/$multiarch/cmake/vorel_metrics"
cmake --build "$scratch/find" >/dev/null
"$scratch/find/consumer"
ldd "$scratch/find/consumer" |
  grep -E "libvorel_metrics\.so\.0\.1 => (/usr)?/lib/$multiarch/" ||
  fail "the consumer does not load the installed library"

echo "== pkg-config finds the installed .pc file"
[ "$(pkg-config --variable=pcfiledir vorel-metrics)" = \
  "/usr/lib/$multiarch/pkgconfig" ] ||
  fail "pkg-config did not use /usr/lib/$multiarch/pkgconfig"
[ "$(pkg-config --modversion vorel-metrics)" = "$upstream" ] ||
  fail "pkg-config reports a version other than $upstream"
# The system's own folders are no flags: an -L/usr/lib/... would come before
# a user's own -L folders.
flags=$(pkg-config --cflags --libs vorel-metrics)
echo "$flags"
[ "$(echo $flags)" = -lvorel_metrics ] ||
  fail "pkg-config gives more than -lvorel_metrics"
# shellcheck disable=SC2046
c++ -std=c++17 tests/consumer/main.cc \
  $(pkg-config --cflags --libs vorel-metrics) -o "$scratch/pc-consumer"
"$scratch/pc-consumer"

echo "== metrics-tee runs and has its manual page"
/usr/bin/metrics-tee --version
[ "$(/usr/bin/metrics-tee --version | head -n 1)" = "metrics-tee (vorel-metrics) $upstream" ] ||
  fail "metrics-tee --version does not report $upstream"
/usr/bin/metrics-tee --version | grep -q '^revision: ' ||
  fail "metrics-tee --version does not name its revision"
printf '[metric:counter] hits 2\n[metric:counter] hits 3\n' |
  /usr/bin/metrics-tee -q -f prometheus -o "$scratch/hits.prom"
grep -qx 'hits_total 5' "$scratch/hits.prom" ||
  fail "metrics-tee did not add up the counter"
# The web configuration is read by a module of the package: a file with a
# key it does not know is refused by that module, not for want of it.
printf 'bogus_key: 1\n' >"$scratch/web.yml"
status=0
/usr/bin/metrics-tee --listen 127.0.0.1:0 --web-config "$scratch/web.yml" \
  </dev/null 2>"$scratch/web.err" || status=$?
cat "$scratch/web.err"
[ "$status" = 2 ] && grep -q 'bogus_key: unknown key' "$scratch/web.err" ||
  fail "the installed metrics-tee does not read --web-config files"
page=$(man -w metrics-tee)
echo "$page"
[ "$page" = /usr/share/man/man1/metrics-tee.1.gz ] ||
  fail "man -w metrics-tee does not find the packaged page"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings metrics-tee 2>"$scratch/man.err" |
  grep -q -- '--version' || fail "the manual page does not render"
if [ -s "$scratch/man.err" ]; then
  cat "$scratch/man.err" >&2
  fail "the manual page renders with warnings"
fi

echo "== the service: valid, disabled, its defaults a command line that runs"
unit=$(dpkg -L metrics-tee | grep '/metrics-tee\.service$') ||
  fail "metrics-tee has no service unit"
echo "$unit"
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit failed"
dpkg-query -W -f='${Conffiles}\n' metrics-tee |
  grep -q '^ /etc/default/metrics-tee ' ||
  fail "/etc/default/metrics-tee is not a conffile of metrics-tee"
for wants in /etc/systemd/system/*.wants/metrics-tee.service; do
  [ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "the service is enabled: $wants"
done
# The unit's command line with the default file's values, as systemd splits
# them (here by the shell, which sees no quotes in them), a free port and a
# log of its own.
# shellcheck disable=SC1091
. /etc/default/metrics-tee
for part in '--follow --quiet --output=/dev/null' '--listen=${METRICS_TEE_LISTEN}' \
  '$METRICS_TEE_OPTIONS -- $METRICS_TEE_FILES'; do
  grep -qF -- "$part" "$unit" ||
    fail "the unit's command line is not the one tried here: no $part"
done
printf '[metric:counter] served 4\n' >"$scratch/app.log"
# shellcheck disable=SC2086
/usr/bin/metrics-tee --follow --quiet --output=/dev/null \
  --state="$scratch/state.json" --listen=127.0.0.1:0 $METRICS_TEE_OPTIONS \
  -- "$scratch/app.log" 2>"$scratch/service.err" &
service=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's|^metrics-tee: listening on http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' \
    "$scratch/service.err")
  [ -z "$port" ] || break
  sleep 0.1
done
[ -n "$port" ] || { kill "$service"; fail "the service did not listen"; }
served=""
for _ in $(seq 100); do
  served=$(curl -s "http://127.0.0.1:$port/metrics" | grep -x 'served_total 4') &&
    break
  sleep 0.1
done
kill -TERM "$service"
status=0
wait "$service" || status=$?
[ -n "$served" ] || fail "the followed line was not served"
[ "$status" -eq 143 ] || fail "SIGTERM ended the service with $status, not 143"
grep -q '"served"' "$scratch/state.json" || fail "the state was not saved"

echo "== purge"
purge
[ -z "$(known_packages)" ] || fail "dpkg still knows $(known_packages)"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done <"$scratch/new-paths" >"$scratch/left"
if [ -s "$scratch/left" ]; then
  cat "$scratch/left" >&2
  fail "the purge left the paths above"
fi
if ldconfig -p | grep -F libvorel_metrics; then
  fail "the ldconfig cache still lists the library"
fi
echo "debian packages: built, lintian-clean, installed, used and purged"
