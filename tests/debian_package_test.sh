#!/bin/sh
# cpack builds a .deb that holds the library, its development files and
# metrics-tee, and declares what it depends on. Installing it is left to CI,
# which may change the machine.
# usage: debian_package_test.sh BUILD_DIR VERSION
set -eu
build=$1 version=$2
cd "$build"
rm -f vorel-metrics_*.deb
cpack -G DEB >/dev/null
deb=$(ls vorel-metrics_"$version"_*.deb)
info=$(dpkg-deb --field "$deb" Package Version Depends)
echo "$info"
echo "$info" | grep -q "^Version: $version$"
echo "$info" | grep -q "^Depends: .*libc6"
echo "$info" | grep -q "^Depends: .*libstdc++6"
contents=$(dpkg-deb --contents "$deb")
for file in ./usr/bin/metrics-tee ./usr/include/metrics/capture.h \
    ./usr/lib/libvorel_metrics.so.$version ./usr/lib/pkgconfig/vorel-metrics.pc \
    ./usr/lib/cmake/vorel_metrics/vorel_metricsConfig.cmake; do
  echo "$contents" | grep -q " $file" || { echo "missing $file" >&2; exit 1; }
done
