# Sourced by scripts that drive the built executable from outside.
#
# start_app DIR EXE ENGINE
#   Lays out DIR/app as the product is installed: EXE as nalumir, and ENGINE
#   as its engine: a folder is linked as engine/, a program is copied in as
#   engine/realesrgan-ncnn-vulkan (with an empty engine/models), and the
#   Vulkan layer beside EXE, if any, is linked as vulkan-layer/. Starts it
#   with TMPDIR=DIR/tmp, its standard output in DIR/stdout, and a browser
#   opener that records the address the executable asks for. Sets app_dir,
#   app_pid and app_url; fails when the executable never asks.
start_app() {
  local dir=$1 exe=$2 engine=$3
  mkdir -p "$dir/app" "$dir/bin" "$dir/tmp"
  # A folder may be started again: its last address is not this start's.
  rm -f -- "$dir/url"
  cp -- "$exe" "$dir/app/nalumir"
  if [[ -d $engine ]]; then
    ln -s -- "$(cd -- "$engine" && pwd)" "$dir/app/engine"
  else
    mkdir -p "$dir/app/engine/models"
    cp -- "$engine" "$dir/app/engine/realesrgan-ncnn-vulkan"
  fi
  local layer
  layer=$(cd -- "$(dirname -- "$exe")" && pwd)/vulkan-layer
  [[ -d $layer ]] && ln -s -- "$layer" "$dir/app/vulkan-layer"
  cat >"$dir/bin/xdg-open" <<OPENER
#!/bin/sh
printf '%s' "\$1" > '$dir/url.tmp' && mv '$dir/url.tmp' '$dir/url'
OPENER
  chmod +x "$dir/bin/xdg-open"
  PATH=$dir/bin:$PATH TMPDIR=$dir/tmp "$dir/app/nalumir" >"$dir/stdout" &
  app_pid=$!
  app_dir=$dir/app
  for _ in $(seq 100); do
    [[ -f $dir/url ]] && break
    sleep 0.1
  done
  [[ -f $dir/url ]] || return 1
  app_url=$(cat "$dir/url")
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
