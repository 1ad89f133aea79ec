#!/usr/bin/env bash
# Builds the Dockerfile that docs/CONTAINERS.md shows (its first
# ```dockerfile block) on Docker's overlay2 storage driver and checks
# the image: its programs run, every file of the rootfs stage is there under
# the same names, each hard-linked file is still one file, every ELF file is
# pared, and the image is smaller than the rootfs stage.
#
# The test runs a dockerd and a containerd of its own (private data, sockets
# and pid files under BUILD_DIR/work, no bridge, no iptables rules) and stops
# them at the end. The base image is Debian bookworm, made by mmdebstrap from
# the Debian mirror apt uses and imported under the name the Dockerfile asks
# for, so no image registry is reached; its tar stays in BUILD_DIR for the
# next run. Only mmdebstrap and the rootfs stage's apt-get (built with
# --network host) reach the mirror.
#
# Usage: dockerfile_test.sh ELFPARE_TREE CONTAINERS.md BUILD_DIR
set -euo pipefail
tree_bin=$(realpath "$1") readme=$(realpath "$2") build=$(realpath -m "$3")
skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}

# The Dockerfile first, so that a page without one fails on any machine.
dockerfile=$(awk '/^```dockerfile$/ { inside = 1; next }
                  inside && /^```$/ { exit }
                  inside { print }' "$readme")
[ -n "$dockerfile" ] || fail "no \`\`\`dockerfile block in $readme"
# Base images are the mmdebstrap bookworm; stage names and scratch are not.
mapfile -t stages < <(sed -nE 's/^FROM +[^ ]+ +AS +([^ ]+) *$/\1/Ip' <<<"$dockerfile")
grep -qx rootfs < <(printf '%s\n' "${stages[@]}") || fail "the Dockerfile has no stage named rootfs to compare with"
bases=()
for image in $(sed -nE 's/^FROM +([^ ]+).*/\1/Ip' <<<"$dockerfile" | sort -u); do
  [ "$image" = scratch ] && continue
  printf '%s\n' "${stages[@]}" | grep -qxF "$image" && continue
  [[ $image =~ ^debian:bookworm(-slim)?$ ]] || fail "the Dockerfile starts from $image; this test makes only debian:bookworm(-slim)"
  bases+=("$image")
done

[ "$(id -u)" = 0 ] || skip "not root; dockerd needs root"
docker=/usr/bin/docker # Debian's client, not a newer one elsewhere on PATH
for tool in dockerd containerd runc mmdebstrap findmnt; do
  command -v $tool >/dev/null || skip "$tool is not installed (tests/docker/packages.txt)"
done
[ -x $docker ] || skip "$docker (docker.io) is not installed (tests/docker/packages.txt)"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "this kernel has no overlay file system"
# The program runs inside the image: only the C library may come from there.
if libs=$(ldd "$tree_bin" 2>/dev/null); then
  extra=$(grep -vE 'linux-vdso|libc\.so\.6|ld-linux' <<<"$libs" || true)
  [ -z "$extra" ] || skip "$tree_bin needs libraries the image lacks: $(awk '{print $1}' <<<"$extra" | xargs)"
fi

start=$SECONDS
work=$build/work
logs=$build/logs
# Unix socket paths are limited to 107 bytes: a deep build folder gets its
# sockets in a folder of its own under /tmp.
if [ ${#work} -le 50 ]; then run=$work/run; else run=; fi

dockerd_pid='' containerd_pid=''
alive() { # PID: running, not merely a child that has not been waited for
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) && [ "$state" != Z ]
}
stop() { # PID: ends a daemon this script started, politely first
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 60; i++)); do
    alive "$pid" || break
    sleep 0.5
  done
  alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}
unmount_under() { # DIR...: what the daemons left mounted there
  local dir target
  for dir; do
    [ -n "$dir" ] || continue
    findmnt -rn -o TARGET | while read -r target; do
      case $target in "$dir"/*) echo "$target" ;; esac
    done | sort -r | while read -r target; do umount -l "$target" || true; done
  done
}
# A run that was killed may have left its daemons and mounts behind; only
# processes whose command line names this work folder are ended.
if [ -d "$work" ]; then
  for name in dockerd containerd; do
    pid=$(cat "$work/$name.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$work"; then
      kill -TERM "$pid" 2>/dev/null || true
      sleep 2
    fi
  done
  old_run=$(cat "$work/rundir" 2>/dev/null || true)
  case $old_run in "$work/run" | /tmp/elfpare-docker.*) ;; *) old_run= ;; esac
  unmount_under "$work" "$old_run"
  rm -rf "$work" ${old_run:+"$old_run"}
fi
mkdir -p "$work" "$logs"
[ -n "$run" ] || run=$(mktemp -d /tmp/elfpare-docker.XXXXXX)
echo "$run" >"$work/rundir"
mkdir -p "$run"
cleanup() {
  stop "$dockerd_pid"
  stop "$containerd_pid"
  unmount_under "$work" "$run"
  rm -rf "$run" "$work"
}
trap cleanup EXIT

# --- the daemons ------------------------------------------------------------
cat >"$work/containerd.toml" <<EOF
version = 2
root = "$work/containerd"
state = "$run/containerd"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$run/containerd.sock"
[plugins."io.containerd.internal.v1.opt"]
  path = "$work/containerd-opt"
EOF
containerd --config "$work/containerd.toml" >"$logs/containerd.log" 2>&1 &
containerd_pid=$!
echo $containerd_pid >"$work/containerd.pid"
for ((i = 0; i < 60; i++)); do
  [ -S "$run/containerd.sock" ] && break
  alive $containerd_pid || skip "containerd could not start: $(tail -n1 "$logs/containerd.log")"
  sleep 0.5
done
[ -S "$run/containerd.sock" ] || skip "containerd did not listen within 30 s"

# A configuration of its own, so that /etc/docker/daemon.json is not read
# and the daemon's key is not written to /etc/docker.
echo "{\"deprecated-key-path\": \"$work/key.json\"}" >"$work/daemon.json"
dockerd --config-file "$work/daemon.json" \
  --data-root "$work/data" --exec-root "$run/exec" --pidfile "$work/dockerd.pid" \
  -H "unix://$run/docker.sock" --containerd "$run/containerd.sock" \
  --bridge=none --iptables=false --storage-driver=overlay2 >"$logs/dockerd.log" 2>&1 &
dockerd_pid=$!
export DOCKER_HOST=unix://$run/docker.sock DOCKER_CONFIG=$work/client DOCKER_BUILDKIT=1
dk() { timeout 900 $docker "$@"; }
for ((i = 0; i < 120; i++)); do
  dk version >/dev/null 2>&1 && break
  alive $dockerd_pid || skip "dockerd could not start with overlay2: $(grep -m1 -iE 'level=fatal|failed to start|unknown flag' "$logs/dockerd.log" || tail -n1 "$logs/dockerd.log")"
  sleep 0.5
done
dk version >/dev/null 2>&1 || skip "dockerd did not answer within 60 s"
driver=$(dk info -f '{{.Driver}}')
[ "$driver" = overlay2 ] || skip "dockerd runs the $driver storage driver, not overlay2"
echo "dockerd $(dk version -f '{{.Server.Version}}') up after $((SECONDS - start)) s, storage driver $driver"

# --- the base image ---------------------------------------------------------
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' 2>/dev/null |
  awk '$2 == "bookworm" && $3 == "main" { print $1; exit }')
[ -n "$mirror" ] || mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' 2>/dev/null |
  grep -m1 '/debian/$' || true)
[ -n "$mirror" ] || skip "apt has no Debian mirror configured for mmdebstrap"
# minbase with debian:bookworm-slim's dpkg exclusions, without apt's binary
# caches and, as images have, without device nodes (BuildKit's COPY would
# turn them into plain files); merged /usr by the hook rather than the
# usrmerge package, which would bring all of perl in.
base_opts=(--variant=minbase --skip=output/dev --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr
  --aptopt='Dir::Cache::pkgcache ""' --aptopt='Dir::Cache::srcpkgcache ""')
for path in doc/\* groff/\* info/\* lintian/\* locale/\* man/\*; do
  base_opts+=(--dpkgopt="path-exclude=/usr/share/$path")
done
base_opts+=(--dpkgopt='path-include=/usr/share/doc/*/copyright')
# The tar's name carries the options, so that changed options make a new one.
base_tar=$build/bookworm-$(printf '%s\n' "${base_opts[@]}" "$mirror" | sha256sum | cut -c1-12).tar
if ! [ -f "$base_tar" ] || ! [ -s "$base_tar" ]; then
  rm -rf "$build"/bookworm-*.tar "$build"/bookworm-*.tar.part
  t0=$SECONDS
  timeout 900 mmdebstrap --format=tar "${base_opts[@]}" bookworm "$base_tar.part" "$mirror" >"$logs/mmdebstrap.log" 2>&1 ||
    skip "mmdebstrap could not make bookworm from $mirror: $(grep -m1 -E '^(E|W):|error' "$logs/mmdebstrap.log" || tail -n1 "$logs/mmdebstrap.log")"
  mv "$base_tar.part" "$base_tar"
  echo "base: $(basename "$base_tar") made by mmdebstrap from $mirror in $((SECONDS - t0)) s"
else
  echo "base: $(basename "$base_tar") from an earlier run"
fi
for image in "${bases[@]}"; do
  dk import "$base_tar" "$image" >/dev/null
done
dk run --pull=never --rm --network none "${bases[0]}" true >"$logs/probe.log" 2>&1 ||
  skip "dockerd cannot run a container here: $(tail -n1 "$logs/probe.log")"

# --- the build --------------------------------------------------------------
context=$work/context
mkdir -p "$context"
printf '%s\n' "$dockerfile" >"$context/Dockerfile"
cp "$tree_bin" "$context/elfpare-tree"
t0=$SECONDS
if ! dk build --progress=plain --network host -t elfpare-test/final "$context" >"$logs/build.log" 2>&1; then
  grep -E 'elfpare-tree' "$logs/build.log" || true
  tail -n 15 "$logs/build.log"
  fail "the Dockerfile of $(basename "$readme") did not build on overlay2 (log: $logs/build.log)"
fi
dk build --progress=plain --network host --target rootfs -t elfpare-test/rootfs "$context" >"$logs/build-rootfs.log" 2>&1 ||
  fail "the rootfs stage did not build (log: $logs/build-rootfs.log)"
echo "built in $((SECONDS - t0)) s"
summary=$(grep -oE 'elfpare-tree: [0-9]+ files looked at.*' "$logs/build.log" || true)
[ -n "$summary" ] || fail "no summary line of elfpare-tree in the build log"
echo "in the build: $summary"
[[ $summary == *", 0 failed;"* ]] || fail "elfpare-tree failed on some files in the build"

status=0
bad() {
  echo "FAIL: $*"
  status=1
}

# --- the final image runs ---------------------------------------------------
out=$(dk run --pull=never --rm --network none elfpare-test/final perl -e 'print 1' 2>&1) || true
[ "$out" = 1 ] || bad "perl -e 'print 1' in the final image printed: $out"
out=$(dk run --pull=never --rm --network none elfpare-test/final ls / 2>&1) || true
for name in bin etc usr var; do
  grep -qx "$name" <<<"$out" || bad "ls / in the final image lacks $name: $(xargs <<<"$out")"
done
# The image's own command, a shell reading standard input.
out=$(echo 'echo $((6 * 7))' | dk run --pull=never -i --rm --network none elfpare-test/final 2>&1) || true
[ "$out" = 42 ] || bad "the final image's CMD did not run a shell: $out"

# --- sizes, names, hard links, paring ---------------------------------------
# Both images' files, exported to a tmpfs: quick to write and gone at once.
trees=$work/trees
mkdir "$trees"
mount -t tmpfs -o size=2g,mode=0755 elfpare-docker-test "$trees"
declare -A bytes
for image in rootfs final; do
  dk create --pull=never --name "export-$image" elfpare-test/$image true >/dev/null
  mkdir "$trees/$image"
  dk export "export-$image" | tar -x -p --numeric-owner -C "$trees/$image" -f -
  dk rm "export-$image" >/dev/null
  # Bytes in regular files, each inode once.
  bytes[$image]=$(cd "$trees/$image" && find . -type f -printf '%i %s\n' | sort -u | awk '{ s += $2 } END { print s + 0 }')
  # Names of the same file on one line, sorted.
  (cd "$trees/$image" && find . -type f -links +1 -printf '%i %p\n' | sort -k2 |
    awk '{ names[$1] = names[$1] " " $2 } END { for (i in names) print substr(names[i], 2) }' | sort) >"$logs/$image.links"
  (cd "$trees/$image" && find . -printf '%y %#m %U:%G %p -> %l\n' | LC_ALL=C sort) >"$logs/$image.names"
done
rootfs_size=$(dk image inspect -f '{{.Size}}' elfpare-test/rootfs)
final_size=$(dk image inspect -f '{{.Size}}' elfpare-test/final)
echo "image size (docker image inspect): rootfs stage $rootfs_size bytes, final $final_size bytes ($((rootfs_size - final_size)) smaller)"
echo "bytes in regular files (exported, each inode once): rootfs stage ${bytes[rootfs]}, final ${bytes[final]}"
[ "$final_size" -lt "$rootfs_size" ] || bad "the final image is not smaller than the rootfs stage"
[ "${bytes[final]}" -lt "${bytes[rootfs]}" ] || bad "the final image holds no fewer bytes than the rootfs stage"

diff -u "$logs/rootfs.names" "$logs/final.names" >"$logs/names.diff" ||
  bad "names, types, modes, owners or link targets differ from the rootfs stage: $(grep -c '^[-+][^-+]' "$logs/names.diff") lines; $(grep -m6 '^[-+][^-+]' "$logs/names.diff" | xargs -d '\n')"

groups=$(wc -l <"$logs/rootfs.links")
elf_groups=0
while read -r first others; do
  [ "$(head -c4 "$trees/rootfs/$first" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  elf_groups=$((elf_groups + 1))
  echo "hard-linked program: $first $others, $(stat -c '%h names, %s bytes' "$trees/rootfs/$first") -> $(stat -c '%h names, %s bytes' "$trees/final/$first")"
done <"$logs/rootfs.links"
echo "hard-linked files: $groups in the rootfs stage, $elf_groups of them ELF; $(wc -l <"$logs/final.links") in the final image"
((elf_groups > 0)) || bad "the rootfs stage has no hard-linked program, so the check below shows nothing"
diff -u "$logs/rootfs.links" "$logs/final.links" || bad "hard links of the rootfs stage are not kept in the final image"

# Every name of every ELF file is pared: a second run over the final image's
# files finds nothing left to cut.
again=$("$tree_bin" "$trees/final" 2>&1 | tail -n1) || true
echo "elfpare-tree over the exported final image: ${again#*: }"
[[ $again =~ \ 0\ ELF\ files\ pared,\ [1-9][0-9]*\ already\ pared, && $again == *", 0 failed;"* ]] ||
  bad "the final image holds ELF files that are not pared"

echo "runtime: $((SECONDS - start)) s"
exit $status
