#!/bin/sh
# The generated manual page of metrics-tee renders without a warning and
# names every option that --help lists, so help2man has not lost one.
# usage: man_page_test.sh PAGE TOOL
set -eu
page=$1 tool=$2
err=$(mktemp)
trap 'rm -f "$err"' EXIT

LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$err" >/dev/null
if [ -s "$err" ]; then
  cat "$err" >&2
  echo "man_page_test: $page renders with warnings" >&2
  exit 1
fi

# The page's text with roff's escapes for minus signs and fonts taken out.
text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\[,/]//g' "$page")
options=$("$tool" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || { echo "man_page_test: --help lists no option" >&2; exit 1; }
for option in $options; do
  printf '%s\n' "$text" | grep -qF -- "$option" || {
    echo "man_page_test: $page lacks $option" >&2
    exit 1
  }
done
echo "$page: renders cleanly and names" $options
