# The skip policy of the test scripts (scripts/test.sh, scripts/test-windows.sh):
# a C++ test that skips fails the run unless tests/allowed-skips.txt lists it
# with its reason. Needs $root, the repository's folder.

# The names of the tests that skipped, from a CTest log's "did not run" list
# (without the "  # GetParam() = ..." after a parameterised one's name).
skipped_in() {
  sed -n -E 's/^[[:space:]]*[0-9]+ - (.+) \(Skipped\)$/\1/p' "$1" | sed -E 's/  # .*//'
}

# True when tests/allowed-skips.txt lists the test (a name or a shell pattern).
skip_allowed() {
  local pattern
  while read -r pattern _; do
    [[ -z $pattern || $pattern == '#'* ]] && continue
    # shellcheck disable=SC2053 # the pattern is one on purpose
    [[ $1 == $pattern ]] && return 0
  done <"$root/tests/allowed-skips.txt"
  return 1
}

# unlisted_skips LOG: the tests of a CTest log that skipped and are not listed,
# one a line; fails when there is one.
unlisted_skips() {
  local name status=0
  while read -r name; do
    skip_allowed "$name" && continue
    echo "Skipped, and not in tests/allowed-skips.txt: $name"
    status=1
  done < <(skipped_in "$1")
  return "$status"
}
