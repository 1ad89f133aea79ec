#!/usr/bin/env bash
# Builds real programs for one target with its cross compiler, pares every
# file with elfpare and checks that the pared programs still run, under
# qemu-user where the processor is not the host's, and print what the unpared
# ones printed.
#
#   e2e.sh ELFPARE WORKDIR TARGET
#
# TARGET: x86_64 | i686 | armhf | mips | aarch64 | s390x | ppc64.  Exit 0 pass, 1 failure,
# 77 skip (a tool this target needs is not installed). A run that this machine
# cannot carry out is reported as "skipped: <reason>" and does not fail.
#
# ELFPARE_TEST_NO_NATIVE_I386=1 makes the i386 programs run as on a machine
# whose kernel does not run i386 code, even where it does.
set -uo pipefail

elfpare=$1 work=$2 target=$3
here=$(cd "$(dirname "$0")" && pwd)
src=$here/programs

case $target in
  x86_64)  triple=x86_64-linux-gnu;  qemu=;             lld=yes ;;
  i686)    triple=i686-linux-gnu;    qemu=qemu-i386;    lld=yes ;;
  armhf)   triple=arm-linux-gnueabihf; qemu=qemu-arm;   lld=yes ;;
  mips)    triple=mips-linux-gnu;    qemu=qemu-mips;    lld=no ;;  # one RW segment: the GOT shares it
  aarch64) triple=aarch64-linux-gnu; qemu=qemu-aarch64; lld=yes ;;
  s390x)   triple=s390x-linux-gnu;   qemu=qemu-s390x;   lld=no ;;  # no s390x in this lld
  ppc64)   triple=powerpc64-linux-gnu; qemu=qemu-ppc64; lld=no ;;  # this lld writes ELFv2 only; the loader wants v1
  *) echo "unknown target $target" >&2; exit 2 ;;
esac

if [ "$target" = x86_64 ]; then cc=gcc cxx=g++; else cc=$triple-gcc cxx=$triple-g++; fi

dir=$work/$target
rm -rf "$dir"

# --- tools ------------------------------------------------------------------
missing=()
for t in "$cc" "$cxx" readelf cmp ${qemu:+"$qemu"} timeout; do
  command -v "$t" >/dev/null || missing+=("$t")
done
[ "$lld" = yes ] && for t in clang ld.lld; do command -v "$t" >/dev/null || missing+=("$t"); done
# The readelf that reads every processor's files comes with binutils-multiarch.
if command -v dpkg-query >/dev/null &&
   ! dpkg-query -W -f='${Status}' binutils-multiarch 2>/dev/null | grep -q "install ok installed"; then
  missing+=("binutils-multiarch")
fi
if ((${#missing[@]})); then
  echo "skipped: $target: missing ${missing[*]} (install tests/e2e/packages.txt as root)"
  exit 77
fi
if [ -n "$qemu" ] && [ ! -d "/usr/$triple" ]; then
  echo "skipped: $target: no cross sysroot /usr/$triple"
  exit 77
fi

mkdir -p "$dir/orig" "$dir/pared" || exit 1
orig=$dir/orig pared=$dir/pared
failures=0
fail() { echo "FAIL [$target] $*"; failures=$((failures + 1)); }

# --- build ------------------------------------------------------------------
# name|command, run in $orig.  Every file named here gets pared.
builds=(
  "hello-static|$cc -O2 -static -o hello-static $src/hello.c"
  "hello-dyn|$cc -O2 -no-pie -o hello-dyn $src/hello.c"
  "hello-pie|$cc -O2 -fPIE -pie -o hello-pie $src/hello.c"
  "libshape.so|$cc -O2 -fPIC -shared -o libshape.so $src/shape.c"
  "useshape|$cc -O2 -o useshape $src/useshape.c -L. -lshape -Wl,-rpath,'\$ORIGIN'"
  "dlopen|$cc -O2 -o dlopen $src/dlopen.c -ldl"
  "features-g|$cxx -g -O1 -pthread -o features-g $src/features.cpp"
  "features-static|$cxx -O2 -static -pthread -o features-static $src/features.cpp"
)
if [ "$lld" = yes ]; then
  builds+=("libzero.so|clang --target=$triple -O2 -fPIC -shared -nostdlib -fuse-ld=lld -Wl,-z,now -o libzero.so $src/zerodata.c")
fi
if [ "$target" = x86_64 ]; then
  builds+=("hello-lld|clang -O2 -fuse-ld=lld -o hello-lld $src/hello.c")
fi

files=()
for b in "${builds[@]}"; do
  name=${b%%|*} cmd=${b#*|}
  if ! (cd "$orig" && eval "$cmd") >"$dir/build-$name.log" 2>&1; then
    fail "$name: build failed: $cmd"; cat "$dir/build-$name.log"; continue
  fi
  files+=("$name")
done
# The kinds of file the cases stand for: a fixed-address executable, a
# position-independent one and shared objects.
for kt in hello-dyn:EXEC hello-pie:DYN libshape.so:DYN; do
  k=${kt%%:*} want=${kt#*:}
  [ -f "$orig/$k" ] || continue
  readelf -h "$orig/$k" | grep -q "Type: *$want " || fail "$k: not of type $want: $(readelf -h "$orig/$k" | grep Type:)"
done

# --- pare and check the files -------------------------------------------------
size() { stat -c %s "$1"; }
# Header field from readelf -h, by its label.
hfield() { readelf -h "$1" | sed -n "s/^ *$2: *\([0-9]*\).*/\1/p"; }

: >"$dir/sizes.txt"
for f in "${files[@]}"; do
  cp -p "$orig/$f" "$pared/$f"
  out=$("$elfpare" "$pared/$f" 2>&1); rc=$?
  [ $rc -eq 0 ] || fail "$f: elfpare exited $rc"
  [ -z "$out" ] || fail "$f: elfpare printed: $out"
  before=$(size "$orig/$f") after=$(size "$pared/$f")
  awk -v t="$target" -v f="$f" -v b="$before" -v a="$after" \
    'BEGIN { printf "%-8s %-16s %9d %9d %5.1f%%\n", t, f, b, a, 100 * (b - a) / b }' >>"$dir/sizes.txt"
  [ "$after" -le "$before" ] || fail "$f: grew from $before to $after bytes"

  # readelf still reads the headers, with no complaint.
  rerr=$(readelf -h -l -W "$pared/$f" 2>&1 >/dev/null); rrc=$?
  [ $rrc -eq 0 ] && [ -z "$rerr" ] || fail "$f: readelf -h -l exit $rrc: $rerr"
  # These linkers put the section header table at the end of the file, so
  # paring always cuts it, and every section header field must be gone.
  shoff=$(hfield "$orig/$f" "Start of section headers")
  if [ "${shoff:-0}" -lt "$after" ]; then
    fail "$f: section header table at $shoff was not cut (new size $after)"
  fi
  for field in "Start of section headers" "Size of section headers" \
               "Number of section headers" "Section header string table index"; do
    v=$(hfield "$pared/$f" "$field")
    [ "$v" = 0 ] || fail "$f: '$field' is '$v' after paring, want 0"
  done
  # Paring a pared file changes no byte.
  cp -p "$pared/$f" "$dir/again"
  "$elfpare" "$dir/again" >/dev/null 2>&1 || fail "$f: second elfpare run failed"
  cmp -s "$pared/$f" "$dir/again" || fail "$f: second elfpare run changed the file"
  rm -f "$dir/again"
done

# The zero-data library: its last load segment holds nothing but zeros in the
# file, so the trimming reaches into it; its offset must stay congruent with
# its address modulo its alignment or the loader refuses it.
lastload() { readelf -lW "$1" | awk '$1 == "LOAD" { o = $2; v = $3; s = $5; a = $NF } END { print o, v, s, a }'; }
if [ -f "$pared/libzero.so" ]; then
  read -r off vaddr filesz align < <(lastload "$orig/libzero.so")
  if [ $((filesz)) -eq 0 ] ||
     ! tail -c +$((off + 1)) "$orig/libzero.so" | head -c $((filesz)) | cmp -s - <(head -c $((filesz)) /dev/zero); then
    fail "libzero.so: last load segment is not all zero in the file ($off +$filesz): the case is not exercised"
  fi
  read -r poff pvaddr pfilesz palign < <(lastload "$pared/libzero.so")
  echo "libzero.so last PT_LOAD: before offset $off filesz $filesz; after offset $poff filesz $pfilesz (vaddr $vaddr, align $align); file $(size "$pared/libzero.so") bytes"
  [ $((poff % palign)) -eq $((pvaddr % palign)) ] ||
    fail "libzero.so: pared last PT_LOAD offset $poff not congruent with vaddr $pvaddr mod $palign"
fi

# --- run unpared and pared, compare -----------------------------------------
# name|expected text in the output|command with @D@ for the directory
runs=(
  "hello-static|8 9 15 26 31 35|@D@/hello-static a b"
  "hello-dyn|8 9 15 26 31 35|@D@/hello-dyn a b"
  "hello-pie|8 9 15 26 31 35|@D@/hello-pie a b"
  "useshape|total 15 after 4 calls|@D@/useshape"
  "dlopen-libshape|shape_describe(5) = 5|@D@/dlopen @D@/libshape.so shape_describe 5"
  "features-g|after join main 42|@D@/features-g"
  "features-static|after join main 42|@D@/features-static"
)
[ -f "$pared/libzero.so" ] && runs+=("dlopen-libzero|zero_pick(3) = 73|@D@/dlopen @D@/libzero.so zero_pick 3")
[ -f "$pared/hello-lld" ] && runs+=("hello-lld|8 9 15 26 31 35|@D@/hello-lld a b")

# qemu-i386 7.2 spins for ever in the first pthread_create of a dynamically
# linked i686 program (the unpared one too; static ones are fine). Where the
# kernel runs i386 code, that program goes through the i686 dynamic loader
# natively instead, which maps the pared file from its program headers just
# as it does when the kernel hands it over; elsewhere it is tried under qemu
# and skipped if it does not finish there.
native_i686() {
  [ "${ELFPARE_TEST_NO_NATIVE_I386:-}" = 1 ] && return 1
  "$orig/hello-static" >/dev/null 2>&1; [ $? -eq 5 ]
}
native_why() {
  if [ "${ELFPARE_TEST_NO_NATIVE_I386:-}" = 1 ]; then echo "native i386 runs are turned off (ELFPARE_TEST_NO_NATIVE_I386=1)"
  else echo "this kernel does not run i386 code"; fi
}
runner() {  # NAME: the command prefix that runs that program on this host
  if [ "$target" = i686 ] && [ "$1" = features-g ] && native_i686; then
    echo "/usr/$triple/lib/ld-linux.so.2 --library-path /usr/$triple/lib"
  elif [ -n "$qemu" ]; then
    echo "$qemu -L /usr/$triple"
  fi
}
runin() {  # DIR PREFIX COMMAND [SECONDS]: prints the output then the exit status
  local cmd=${3//@D@/$1}
  # shellcheck disable=SC2086
  (cd "$1" && timeout "${4:-60}" $2 $cmd 2>&1; echo "exit $?")
}
skips=0
for r in "${runs[@]}"; do
  IFS='|' read -r name want cmd <<<"$r"
  pre=$(runner "$name")
  if [ "$target" = i686 ] && [ "$name" = features-g ] && [ "${pre%% *}" = "$qemu" ]; then
    # Find out whether qemu gets through it before counting on it.
    a=$(runin "$orig" "$pre" "$cmd" 10)
    if [ "$(tail -n1 <<<"$a")" = "exit 124" ]; then
      echo "skipped: [$target] $name: $(native_why), and $qemu does not finish it in 10 s (qemu-user 7.2 hangs in pthread_create of a dynamically linked threaded i386 program)"
      skips=$((skips + 1))
      continue
    fi
  fi
  a=$(runin "$orig" "$pre" "$cmd") b=$(runin "$pared" "$pre" "$cmd")
  if ! grep -qF -- "$want" <<<"$a"; then
    fail "$name: the unpared program does not work here (want '$want'):"; echo "$a"; continue
  fi
  if [ "$a" != "$b" ]; then
    fail "$name: pared program behaves differently"
    diff <(echo "$a") <(echo "$b") | sed 's/^/    /'
  else
    echo "ok   [$target] $name ($(tail -n1 <<<"$a")${pre:+, via ${pre%% *}})"
  fi
done

printf '%-8s %-16s %9s %9s %6s\n' target program before after saved
cat "$dir/sizes.txt"
if ((failures)); then echo "$target: $failures failure(s)"; exit 1; fi
echo "$target: all ${#files[@]} files pared, $((${#runs[@]} - skips)) runs identical, $skips skipped"
