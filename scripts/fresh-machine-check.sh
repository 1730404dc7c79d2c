#!/usr/bin/env bash
# The fresh-machine check: does a new user's `make test` and `make run` work
# on a bare Debian bookworm? It makes a minimal bookworm root with debootstrap,
# clones this checkout (its committed HEAD) into it, adds git and make only
# (and curl, for the check itself), and there runs, timing each step:
#   - `make run` as a user without root or sudo: one line saying what is missing;
#   - `make test` as root (the bootstrap installs the rest from Debian, and npm
#     the browser test's package);
#   - `make test` again as an ordinary user, in a clone of their own, after
#     root's run (nothing root's suite left behind may stand in the way);
#   - a short headless `make run ARGS="--no-ui --until 5s"`;
#   - the board page fetched with curl from `s3cev40-sim --ui`;
#   - `make coverage`, which needs lcov from the bootstrap.
# The root reaches the registries as this machine does: its Debian apt
# sources, its apt and environment proxy settings, its npm registry and proxy,
# and the CA certificates added to it. Not part of `make test`; needs root,
# debootstrap (apt-get install debootstrap), a few GiB in WORK_DIR and a while.
#
#   scripts/fresh-machine-check.sh [--keep] [WORK_DIR]   (as root; JOBS=N: build jobs)
#
# WORK_DIR defaults to a new folder under /var/tmp; it is removed at the end
# unless --keep. Exit status 0 when every step passed.
set -euo pipefail

keep=no
if [ "${1:-}" = "--keep" ]; then
  keep=yes
  shift
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}

fail() {
  echo "fresh-machine-check: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap and chroot)"
for tool in debootstrap unshare chroot git; do
  command -v "$tool" >/dev/null || fail "needs $tool (apt-get install debootstrap util-linux git)"
done

work=${1:-$(mktemp -d /var/tmp/nerk-fresh-XXXXXX)}
mkdir -p "$work"
root=$work/root
[ ! -e "$root" ] || fail "$root exists already: give another WORK_DIR"

# --- this machine's way to the registries ---------------------------------------
# Its Debian repositories (for the bookworm suites), as apt has them.
debian_repos=$(apt-get indextargets --format '$(ORIGIN) $(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Created-By: Packages' | awk '$1 == "Debian" && $3 ~ /^bookworm/ { print $2, $3, $4 }' | sort -u)
mirror=$(awk '$2 == "bookworm" { print $1; exit }' <<<"$debian_repos")
[ -n "$mirror" ] || fail "this machine's apt sources have no Debian bookworm repository"
apt_proxy=$(apt-config dump | grep -i '^Acquire::[a-z]*::Proxy' || true)
# The environment the steps run in: a clean one, with the proxy variables
# and npm's registry and proxies as this machine has them.
step_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)
for var in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -z "${!var:-}" ] || step_env+=("$var=${!var}")
done
if command -v npm >/dev/null; then
  for key in registry proxy https-proxy; do
    value=$(npm config get "$key" 2>/dev/null || true)
    [ -z "$value" ] || [ "$value" = null ] || step_env+=("npm_config_${key//-/_}=$value")
  done
fi

# --- steps -----------------------------------------------------------------------------
names=()
times=()
results=()

# step NAME COMMAND...: runs the command, prints its time, stops the check on failure.
step() {
  local name=$1 start status
  shift
  echo
  echo "=== $name"
  start=$(date +%s%N)
  set +e
  "$@"
  status=$?
  set -e
  names+=("$name")
  times+=("$((($(date +%s%N) - start) / 1000000))")  # ms
  results+=("$([ $status -eq 0 ] && echo ok || echo "FAILED ($status)")")
  printf '=== %s: %s s, %s\n' "$name" "$(seconds "${times[-1]}")" "${results[-1]}"
  if [ $status -ne 0 ]; then
    summary
    exit 1
  fi
}

seconds() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }

summary() {
  echo
  echo "fresh-machine check of $(git -C "$repo" log --oneline -1 | cut -c1-60) on Debian bookworm:"
  for i in "${!names[@]}"; do
    printf '  %-50s %7s s  %s\n' "${names[$i]}" "$(seconds "${times[$i]}")" "${results[$i]}"
  done
  if [ $keep = yes ]; then echo "  (the root is kept in $root)"; fi
  return 0
}

# in_root USER COMMAND: COMMAND (sh) in the fresh root as USER (root,
# nobody, or a user made there), with /proc, /sys and /dev mounted in a mount
# namespace of its own, so the mounts go away with it.
in_root() {
  local user=$1 command=$2 as=() home=/root
  if [ "$user" = nobody ]; then
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    home=/tmp
  elif [ "$user" != root ]; then
    as=(setpriv --reuid="$user" --regid="$user" --clear-groups)
    home=/home/$user
  fi
  unshare --mount --propagation private --fork -- sh -euc '
    root=$1
    shift
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    exec chroot "$root" "$@"' sh "$root" \
    env -i "${step_env[@]}" HOME=$home "${as[@]}" sh -c "$command"
}

make_root() {
  unshare --mount --propagation private --fork -- \
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log"; return 1; }
  # Only Debian's repositories, through this machine's mirrors and proxy.
  rm -f "$root/etc/apt/sources.list"
  while read -r uri suite components; do
    echo "deb $uri $suite $components"
  done <<<"$debian_repos" >"$root/etc/apt/sources.list.d/debian.list"
  [ -z "$apt_proxy" ] || echo "$apt_proxy" >"$root/etc/apt/apt.conf.d/01proxy"
  # CA certificates this machine added; the bootstrap's ca-certificates takes them in.
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
  # The names this machine resolves, localhost first (debootstrap writes no hosts file).
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  cp /etc/hosts "$root/etc/hosts"
}

clone_checkout() {
  git -C "$repo" diff --quiet HEAD ||
    echo "note: the checkout has uncommitted changes; the check runs its HEAD, without them"
  git clone --quiet --no-hardlinks "$repo" "$root/srv/nerk"
  chmod -R a+rX "$root/srv/nerk"
}

# Without root and sudo, the bootstrap installs nothing and says what to do.
run_without_root() {
  local out status
  set +e
  out=$(in_root nobody 'cd /srv/nerk && make run' 2>&1)
  status=$?
  set -e
  echo "$out"
  [ $status -ne 0 ] && grep -q '^bootstrap: missing Debian packages: .*apt-get install' <<<"$out"
}

# An ordinary user's clone and suite, after root's.
test_as_user() {
  in_root root 'id rider >/dev/null 2>&1 || useradd --create-home rider' &&
    in_root rider "git config --global --add safe.directory '*' && git clone --quiet /srv/nerk ~/nerk && cd ~/nerk && make test JOBS=$jobs"
}

headless_run() {
  local out
  out=$(in_root root 'cd /srv/nerk && make run ARGS="--no-ui --until 5s"' 2>&1) || { echo "$out"; return 1; }
  echo "$out" | head -n 8
  echo "... ($(wc -l <<<"$out") lines)"
  grep -q 'S3C44B0X' <<<"$out"
}

# The board page as a browser asks for it, from a model serving on a free port.
fetch_board_page() {
  in_root root 'cd /srv/nerk
    build/sim/s3cev40-sim --ui --port 0 --log /dev/null >build/page.out 2>&1 &
    pid=$!
    url=
    for i in $(seq 100); do
      url=$(sed -n "s/^Board page: \(http[^ ]*\).*/\1/p" build/page.out)
      [ -n "$url" ] && break
      sleep 0.1
    done
    status=0
    curl -fsS "$url" >build/page.html || status=$?
    kill -INT $pid
    wait $pid || status=$?
    echo "$url: $(wc -c <build/page.html) bytes"
    [ $status -eq 0 ] && grep -q "<title>Nerk on the S3CEV40</title>" build/page.html'
}

echo "fresh-machine check in $work, Debian from $mirror, $jobs build jobs"
step "debootstrap: a minimal bookworm root" make_root
step "clone the checkout" clone_checkout
step "apt-get install git make (and curl for the check)" \
  in_root root 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git make curl >/dev/null 2>&1'
step "make run without root or sudo: what is missing" run_without_root
step "make test (bootstrap, build, the whole suite)" in_root root "cd /srv/nerk && make test JOBS=$jobs"
step "make test as an ordinary user, in a clone of their own" test_as_user
step "make run ARGS=\"--no-ui --until 5s\"" headless_run
step "the board page with curl" fetch_board_page
step "make coverage (the HTML report in build/coverage)" \
  in_root root "cd /srv/nerk && make coverage JOBS=$jobs >/dev/null && test -s build/coverage/index.html"
summary

if [ $keep = no ]; then
  # Nothing may still be mounted in the root before it goes.
  if findmnt -rn -o TARGET | grep -q "^$root"; then
    echo "fresh-machine-check: something is still mounted under $root: left in place" >&2
  else
    rm -rf "$work"
  fi
fi
