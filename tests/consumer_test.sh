#!/bin/sh
# Installs the built project into a scratch prefix and builds a small program
# against it three ways: find_package, pkg-config, and add_subdirectory of the
# source tree. Each program must build and run. The installed metrics-tee,
# moved elsewhere, must still find its web configuration module.
#
# usage: consumer_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR CXX [CXXFLAGS]
set -eu
build=$1 source=$2 scratch=$3 cxx=$4 flags=${5:-}

# Configures the consumer project in $1 into $scratch/$2 with any further
# cmake arguments, builds it and runs its program.
build_and_run() {
  project=$1 tree=$scratch/$2
  shift 2
  cmake -S "$project" -B "$tree" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" "$@" >/dev/null
  cmake --build "$tree" >/dev/null
  "$tree/consumer"
}

rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "== installed headers include no Boost"
if grep -rn boost "$prefix/include"; then exit 1; fi

echo "== find_package"
build_and_run "$source/tests/consumer" find -DCMAKE_PREFIX_PATH="$prefix"

echo "== pkg-config, after moving the prefix"
moved=$scratch/moved
mv "$prefix" "$moved"
libdir=$(dirname "$(find "$moved" -name vorel-metrics.pc)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cxx" -std=c++17 $flags "$source/tests/consumer/main.cc" \
  $(pkg-config --cflags --libs vorel-metrics) -o "$scratch/pc-consumer"
LD_LIBRARY_PATH="$libdir" "$scratch/pc-consumer"
echo "== pkg-config, with the run-time path that docs/install.md gives"
# shellcheck disable=SC2046
"$cxx" -std=c++17 $flags "$source/tests/consumer/main.cc" \
  $(pkg-config --cflags --libs vorel-metrics) \
  -Wl,-rpath,"$(pkg-config --variable=libdir vorel-metrics)" \
  -o "$scratch/pc-rpath-consumer"
"$scratch/pc-rpath-consumer"
"$moved/bin/metrics-tee" --version

echo "== the moved program finds its web configuration module"
printf 'http_server_config:\n  headers:\n    X-Frame-Options: deny\n' \
  >"$scratch/web.yml"
"$moved/bin/metrics-tee" -q --web-config "$scratch/web.yml" \
  --listen 127.0.0.1:0 </dev/null 2>"$scratch/web.err" || {
  cat "$scratch/web.err" >&2
  exit 1
}

echo "== add_subdirectory"
build_and_run "$source/tests/consumer_subdir" sub \
  -DVOREL_METRICS_SOURCE_DIR="$source"
