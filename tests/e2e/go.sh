#!/usr/bin/env bash
# Go programs as Go's own linker lays them out: the section header table sits
# right behind the program headers, inside the first segment, so it stays in
# the pared file while the sections it describes (symbols, DWARF, the zeros
# that end .data) are cut off. After paring, such a table must be gone, and
# every tool that reads the file must still read it.
#
#   go.sh ELFPARE WORKDIR
#
# For the host's GOARCH, arm64 and s390x (run under qemu-user): a static
# program (CGO_ENABLED=0), the same with -ldflags=-s, and a cgo program
# linked externally by the C cross compiler. Each must, once pared, print
# what the original printed with the same status, give the same
# `go version -m` lines, read under `readelf -aW` without a warning and have
# e_shoff 0. Exit 0 pass, 1 failure, 77 when nothing could run; a row this
# machine cannot run is reported as "skipped: <reason>".
#
# One known exception, not ours: Go 1.19's `go version -m` finds the build
# information of a file without section headers only when the first
# writable segment starts 16-byte aligned, which the external arm64 link
# does not give. Where `llvm-objcopy --strip-sections` loses it too, the
# pared file must fail the same way, and the row says so.
set -uo pipefail

elfpare=$1 work=$2
src=$(cd "$(dirname "$0")" && pwd)/programs/gohello

if ! command -v go >/dev/null; then
  echo "skipped: go is not installed (golang-go, in tests/e2e/packages.txt)"
  exit 77
fi
for t in readelf timeout; do
  command -v $t >/dev/null || { echo "skipped: $t is missing"; exit 77; }
done

rm -rf "$work" && mkdir -p "$work" || exit 1
# Everything Go writes stays in the work folder; the program needs no module
# from the network.
export GOCACHE=$work/cache GOPATH=$work/path GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GO111MODULE=on

hostarch=$(go env GOHOSTARCH)
arches=$(printf '%s\n' "$hostarch" arm64 s390x | awk '!seen[$0]++')
objcopy=$(command -v llvm-objcopy || command -v llvm-objcopy-14)

failures=0 ran=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# The C cross compiler, qemu program and sysroot for a GOARCH.
triple_of() { case $1 in amd64) echo x86_64-linux-gnu ;; arm64) echo aarch64-linux-gnu ;; s390x) echo s390x-linux-gnu ;; esac; }
qemu_of() { case $1 in amd64) echo qemu-x86_64 ;; arm64) echo qemu-aarch64 ;; s390x) echo qemu-s390x ;; esac; }

shoff() { readelf -hW "$1" | awk '/Start of section headers/ {print $5}'; }

for arch in $arches; do
  triple=$(triple_of "$arch")
  runner=()
  if [ "$arch" != "$hostarch" ]; then
    q=$(qemu_of "$arch")
    if ! command -v "$q" >/dev/null; then
      echo "skipped: $arch: $q is missing (qemu-user)"
      continue
    fi
    runner=("$q" -L "/usr/$triple")
  fi
  for variant in static stripped cgo; do
    name=$arch-$variant
    env=(GOOS=linux GOARCH=$arch CGO_ENABLED=0) flags=()
    case $variant in
      stripped) flags=(-ldflags=-s) ;;
      cgo)
        cc=gcc
        [ "$arch" != "$hostarch" ] && cc=$triple-gcc
        if ! command -v "$cc" >/dev/null; then
          echo "skipped: $name: no C compiler $cc for cgo"
          continue
        fi
        if [ "$arch" != "$hostarch" ] && [ ! -d "/usr/$triple" ]; then
          echo "skipped: $name: no sysroot /usr/$triple"
          continue
        fi
        env=(GOOS=linux GOARCH=$arch CGO_ENABLED=1 CC=$cc)
        flags=(-ldflags=-linkmode=external)
        ;;
    esac
    orig=$work/$name.orig pared=$work/$name
    if ! (cd "$src" && env "${env[@]}" go build "${flags[@]}" -o "$orig" .) >"$work/$name.build" 2>&1; then
      fail "$name: go build failed"; cat "$work/$name.build"; continue
    fi
    cp "$orig" "$pared"
    ran=$((ran + 1)) before=$failures

    out=$("$elfpare" "$pared" 2>&1) || fail "$name: elfpare failed: $out"
    [ -z "$out" ] || fail "$name: elfpare printed: $out"

    a=$(cd "$work" && timeout 60 "${runner[@]}" "$orig" one 2>&1; echo "status=$?")
    b=$(cd "$work" && timeout 60 "${runner[@]}" "$pared" one 2>&1; echo "status=$?")
    [ "$a" = "$b" ] || fail "$name: the pared program printed [$b], the original [$a]"
    case $a in *"status=3") ;; *) fail "$name: the original did not run as expected: [$a]" ;; esac

    # The first line names the file; the module and build lines must agree.
    mods_a=$(go version -m "$orig" 2>&1 | tail -n +2)
    mods_b=$(go version -m "$pared" 2>&1 | tail -n +2)
    [ -n "$mods_a" ] || fail "$name: go version -m read nothing from the original"
    if [ "$mods_a" != "$mods_b" ]; then
      # The same program without its section headers, cut by another tool.
      says_b=$(go version -m "$pared" 2>&1 | sed "s|$pared|FILE|g") says_c=unknown
      if [ -n "$objcopy" ] && cp "$orig" "$work/$name.nosections" && "$objcopy" --strip-sections "$work/$name.nosections"; then
        says_c=$(go version -m "$work/$name.nosections" 2>&1 | sed "s|$work/$name.nosections|FILE|g")
      fi
      case $says_b in
        *"could not read Go build info"*)
          if [ "$says_b" = "$says_c" ]; then
            echo "note $name: go version -m cannot read this program once its section headers are gone; llvm-objcopy --strip-sections gives the same"
          else
            fail "$name: go version -m: [$says_b]; after llvm-objcopy --strip-sections: [$says_c]"
          fi ;;
        *) fail "$name: go version -m differs: [$says_b]" ;;
      esac
    fi

    complaints=$(readelf -aW "$pared" 2>&1 >/dev/null; readelf -aW "$pared" 2>/dev/null | grep -iE 'warning|error')
    [ -z "$complaints" ] || fail "$name: readelf -aW complains: $(echo "$complaints" | head -3)"
    [ "$(shoff "$pared")" = 0 ] || fail "$name: e_shoff is $(shoff "$pared"), not 0"

    # Paring again finds nothing to do and leaves the bytes alone.
    cp "$pared" "$pared.once" && "$elfpare" "$pared" && cmp -s "$pared" "$pared.once" ||
      fail "$name: a second paring changed the file"

    ((failures == before)) && echo "ok $name: $(stat -c %s "$orig") -> $(stat -c %s "$pared") bytes, e_shoff was $(shoff "$orig")"
  done
done

if ((ran == 0)); then
  echo "skipped: no Go program could be built and run here"
  exit 77
fi
((failures == 0)) || { echo "$failures failure(s)"; exit 1; }
