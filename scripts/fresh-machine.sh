#!/usr/bin/env bash
# The README's commands on a fresh machine: a minimal Debian 12 (debootstrap's
# minbase) in a chroot, which gets only this machine's package settings (apt
# sources, npm configuration, trusted certificates) and git, as a new user
# has them; a clone of this checkout's commit (not its uncommitted changes).
# There the run command must install everything it needs, build and print its
# page's address, and the page must answer; then the quick test command
# (build and C++ tests). Prints each stage's time; fails when one fails.
#
# Only the downloaded base system is kept between runs, in
# NALUMIR_FRESH_CACHE (default ~/.cache/nalumir/fresh-machine; remove it to
# take a newer one); every package, the build and the engine come anew.
# Needs root (chroot, mounts). Inside a chroot it does nothing: it would nest.
# Usage: scripts/fresh-machine.sh
set -euo pipefail
repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${NALUMIR_FRESH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nalumir/fresh-machine}
base=$cache/bookworm-minbase.tar
# The run command on 2 cores takes well under this; a hang ends here.
readonly run_limit=2400

say() { echo "fresh machine: $*"; }
fail() {
  say "$*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || fail "needs root (a chroot and its mounts)"
if ischroot 2>/dev/null; then
  say "inside a chroot already: not run (it builds a chroot of its own)"
  exit 0
fi
command -v debootstrap >/dev/null || bash "$repo_root/scripts/install-deps.sh" --fresh-machine

work=$(mktemp -d /var/tmp/nalumir-fresh.XXXXXX)
root=$work/root
app_pgid=

# Every process still running in the chroot (the tool, its engine, a test),
# by id: their root is the chroot's.
stop_chroot_processes() {
  local proc pid
  for proc in /proc/[0-9]*; do
    [[ $(readlink "$proc/root" 2>/dev/null) == "$root" ]] || continue
    pid=${proc#/proc/}
    kill -KILL "$pid" 2>/dev/null || true
  done
}

# On every way out: the processes, the mounts (innermost first), then the
# folder, and that only when nothing is mounted under it any more.
cleanup() {
  local status=$?
  set +e
  [[ -n $app_pgid ]] && kill -KILL -- "-$app_pgid" 2>/dev/null
  stop_chroot_processes
  sleep 0.2
  for mount in "$root/dev" "$root/proc"; do
    mountpoint -q "$mount" 2>/dev/null && umount -R "$mount" 2>/dev/null
  done
  if grep -q " $work/" /proc/mounts; then
    # Lazily, as a last resort: a process outside the chroot holds a mount.
    grep -o " $work/[^ ]*" /proc/mounts | sort -r | while read -r mount; do umount -l "$mount"; done
  fi
  if grep -q " $work/" /proc/mounts; then
    say "still mounted under $work; left in place" >&2
    status=1
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# in_chroot COMMAND: a shell command in the chroot with a new user's plain environment.
in_chroot() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    DEBIAN_FRONTEND=noninteractive bash -c "$1"
}

seconds_since() { echo $(($(date +%s) - $1)); }

started=$(date +%s)
mirror=$(awk '$1 == "URIs:" { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[[ -n $mirror ]] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
[[ -n $mirror ]] || fail "no Debian mirror in this machine's apt sources"
if [[ ! -s $base ]]; then
  mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    fail "debootstrap failed: $(tail -n 3 "$work/debootstrap.log")"
  tar -C "$work/base" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf --one-file-system "$work/base"
  say "base system downloaded in $(seconds_since "$started") s (kept in $cache)"
fi
mkdir "$root"
tar -C "$root" -xf "$base"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

# This machine's package settings, nothing else of it.
cp /etc/resolv.conf "$root/etc/resolv.conf"
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null || true
[[ -f /etc/apt/sources.list ]] && cp /etc/apt/sources.list "$root/etc/apt/"
for npmrc in /etc/npmrc /usr/etc/npmrc /usr/local/etc/npmrc; do
  [[ -f $npmrc ]] && mkdir -p "$root${npmrc%/*}" && cp "$npmrc" "$root$npmrc"
done
# Kept when ca-certificates is installed there: it adds the local ones.
mkdir -p "$root/usr/local/share/ca-certificates" "$root/etc/ssl/certs"
cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"

git clone -q "$repo_root" "$root/root/nalumir"
in_chroot "apt-get update -qq && apt-get install -y -qq --no-install-recommends git >/dev/null" >"$work/git.log" 2>&1 ||
  fail "git does not install: $(tail -n 3 "$work/git.log")"
say "chroot ready in $(seconds_since "$started") s"

# The run command, until its address answers.
run_started=$(date +%s)
setsid chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
  bash -c 'cd /root/nalumir && exec bash scripts/run.sh' >"$work/run.out" 2>&1 </dev/null &
app_pgid=$!
url=
while kill -0 "$app_pgid" 2>/dev/null && (($(seconds_since "$run_started") < run_limit)); do
  url=$(grep -m1 -o -E '^http://127\.0\.0\.1:[0-9]+$' "$work/run.out" || true)
  [[ -n $url ]] && break
  sleep 2
done
if [[ -z $url ]]; then
  tail -n 30 "$work/run.out" >&2
  fail "the run command printed no address after $(seconds_since "$run_started") s"
fi
run_seconds=$(seconds_since "$run_started")
status=$(curl -sS -m 10 "$url/status" || true)
[[ $status == *'"busy":false'* ]] || fail "the run command's page does not answer at $url/status: ${status:0:200}"
say "run command: $url after $run_seconds s, /status answers"
kill -TERM -- "-$app_pgid" 2>/dev/null || true
wait "$app_pgid" 2>/dev/null || true
app_pgid=

# The quick test command: the build and the C++ tests.
test_started=$(date +%s)
if ! in_chroot 'cd /root/nalumir && bash scripts/test.sh --quick' >"$work/test.out" 2>&1 </dev/null; then
  tail -n 40 "$work/test.out" >&2
  fail "the quick test command failed after $(seconds_since "$test_started") s"
fi
grep '^=== ' "$work/test.out"
say "quick test command: green in $(seconds_since "$test_started") s"
say "green in $(seconds_since "$started") s"
