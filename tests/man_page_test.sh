#!/bin/sh
# The generated manual page of metrics-tee renders without a warning, names
# every option that --help lists, so help2man has not lost one, and has the
# sections that metrics-tee.h2m adds: the -o rules, the signals (each signal
# that --help names) and the exit status.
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

# The lines of section NAME, from its .SH line up to the next one; nothing
# when the page has no such section.
section() {
  awk -v name="$1" '
    /^\.SH / {
      title = substr($0, 5)
      gsub(/"/, "", title)
      inside = title == name
    }
    inside' "$page"
}
for name in 'OUTPUT FILE' 'SIGNALS' 'EXIT STATUS'; do
  lines=$(section "$name" | wc -l)
  [ "$lines" -gt 1 ] || {
    echo "man_page_test: $page has no $name section, or an empty one" >&2
    exit 1
  }
done

signals=$("$tool" --help | grep -o 'SIG[A-Z0-9]*' | sort -u)
[ -n "$signals" ] || { echo "man_page_test: --help names no signal" >&2; exit 1; }
for signal in $signals; do
  section SIGNALS | grep -qw -- "$signal" || {
    echo "man_page_test: the SIGNALS section of $page lacks $signal" >&2
    exit 1
  }
done
for code in 0 1 2 128+N; do
  section 'EXIT STATUS' | grep -qx -- "\\.B $code" || {
    echo "man_page_test: the EXIT STATUS section of $page lacks $code" >&2
    exit 1
  }
done
echo "$page: renders cleanly, names" $options "and has the sections" \
  "OUTPUT FILE, SIGNALS (naming" $signals") and EXIT STATUS"
