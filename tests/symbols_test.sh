#!/bin/sh
# The shared library exports its own namespace and nothing else.
# usage: symbols_test.sh LIBRARY
set -eu
symbols=$(nm -D --defined-only -C "$1")
echo "$symbols"
[ -n "$symbols" ] || { echo "no symbols exported" >&2; exit 1; }
foreign=$(echo "$symbols" | grep -v ' vorel::metrics::' || true)
if [ -n "$foreign" ]; then
  echo "exported beyond vorel::metrics::" >&2
  echo "$foreign" >&2
  exit 1
fi
