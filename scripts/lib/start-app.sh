# Sourced by scripts that drive the built executable from outside.
#
# start_app DIR EXE ENGINE
#   Lays out DIR/app as the product is installed, with EXE and ENGINE (the
#   installed engine's folder, or a stand-in program), through the build's
#   app-folder tool (tests/support/app_folder.h says how), found beside EXE
#   in tests/. Starts it in DIR with TMPDIR=DIR/tmp, its standard output in
#   DIR/stdout, and the fake browser opener, which records the address the
#   executable asks for. Sets app_dir, app_pid, app_url, and app_NAME for
#   each NAME the tool prints (app_engine, app_engine_program,
#   app_engine_script, ...); fails when the executable never asks.
start_app() {
  local dir exe=$2 engine=$3 tool name value layout
  mkdir -p "$1/tmp"
  dir=$(cd -- "$1" && pwd)
  tool=$(dirname -- "$exe")/tests/app-folder
  # A folder may be started again: its last address is not this start's.
  rm -rf -- "$dir/app" "$dir/opened"
  layout=$("$tool" "$dir/app" "$exe" "$engine") || return 1
  while IFS='=' read -r name value; do
    printf -v "app_$name" '%s' "$value"
  done <<<"$layout"
  (cd -- "$dir" && PATH=$app_opener:$PATH TMPDIR=$dir/tmp exec "$app_exe" >"$dir/stdout") &
  app_pid=$!
  app_dir=$dir/app
  app_url=$("$tool" --opened "$dir")
}

# For test scripts: fail MESSAGE says why on standard error and ends the
# script; test_scratch makes the scratch folder $scratch and has it removed,
# and a started app ended, when the script exits.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

test_scratch() {
  scratch=$(mktemp -d)
  app_pid=
  trap end_test_app EXIT
}

end_test_app() {
  end_process "${app_pid:-}"
  rm -rf -- "$scratch"
}

# end_process PID: ends a child of this shell (none when PID is empty) and
# waits for it, so that nothing it holds outlives the script.
end_process() {
  [[ -n $1 ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
