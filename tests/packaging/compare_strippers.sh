#!/usr/bin/env bash
# Measures what elfpare and the general-purpose stripping tools leave of the
# same programs: size after each tool, whether the result still runs (native
# programs), whether the tool edited the file in place (same inode) and how
# many bytes it wrote (write system calls, from strace), and whether it copes
# with programs for other processors at all. Prints Markdown tables; the
# README's comparison was made with it.
# Usage: compare_strippers.sh [ELFPARE]   (default: build/elfpare)
# Needs: gcc, clang, lld, binutils, llvm, elfutils, strace (tests/packaging/packages.txt).
set -uo pipefail
cd "$(dirname "$0")/../.."
elfpare=$(realpath "${1:-build/elfpare}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tools, each run on a fresh copy of the program, editing it in place.
tools=("GNU strip" "llvm-objcopy --strip-sections" "eu-strip" "eu-strip --strip-sections" "elfpare")
run_tool() { # NAME FILE
  case $1 in
  "GNU strip") strip "$2" ;;
  "llvm-objcopy --strip-sections") llvm-objcopy --strip-sections "$2" ;;
  "eu-strip") eu-strip "$2" ;;
  "eu-strip --strip-sections") eu-strip --strip-sections "$2" ;;
  elfpare) "$elfpare" "$2" ;;
  esac
}

# Where and how large each loadable segment is in memory: a tool that changes
# this has changed the program, not just its file.
loads() { readelf -lW "$1" 2>/dev/null | awk '$1 == "LOAD" {print $3, $6}'; }

# Bytes written by every write-family system call of one traced run.
bytes_written() { # LOG
  awk '/^[0-9]+ +(write|pwrite64|writev|pwritev2?|copy_file_range|sendfile)\(/ {
         n = $NF; if (n ~ /^[0-9]+$/) sum += n } END { print sum + 0 }' "$1"
}

# Programs: a small C program and elfpare itself, both with debug information,
# a program as Debian ships it (already stripped), and bare programs for four
# other processors (little- and big-endian, 32- and 64-bit), linked by lld.
printf '#include <stdio.h>\nint main(void){puts("hello");return 0;}\n' >"$work/hello.c"
cc -g -O2 -o "$work/hello" "$work/hello.c"
cp "$elfpare" "$work/elfpare"
cp "$(command -v ls)" "$work/ls"
printf 'static volatile int x;\nvoid _start(void){ for (;;) x++; }\n' >"$work/bare.c"
foreign=()
for t in aarch64-linux-gnu riscv64-linux-gnu powerpc64-linux-gnu mips-linux-gnu; do
  if clang --target=$t -g -O2 -nostdlib -static -fuse-ld=lld -Wl,-e,_start \
       -o "$work/bare-$t" "$work/bare.c" 2>/dev/null; then
    foreign+=("bare-$t")
  fi
done

native=(hello elfpare ls)
declare -A runs=([hello]="" [elfpare]="" [ls]="--version")

echo "### Size in bytes after each tool (in place; 'fails' = the tool refused)"
echo
echo "Native programs were run afterwards; none of them failed to run unless marked."
echo
printf '| program | original |'; printf ' %s |' "${tools[@]}"; echo
printf '|---|---:|'; for _ in "${tools[@]}"; do printf -- '---:|'; done; echo
for p in "${native[@]}" "${foreign[@]}"; do
  printf '| %s | %d |' "$p" "$(stat -c %s "$work/$p")"
  for t in "${tools[@]}"; do
    f=$work/try
    cp "$work/$p" "$f"
    if run_tool "$t" "$f" >/dev/null 2>"$work/err"; then
      cell=$(stat -c %s "$f")
      [ "$(loads "$f")" = "$(loads "$work/$p")" ] || cell="$cell (LOAD segments changed)"
      if [[ " ${native[*]} " == *" $p "* ]] && ! "$f" ${runs[$p]} >/dev/null 2>&1; then
        cell="$cell (does not run)"
      fi
    else
      cell="fails: $(head -n1 "$work/err" | sed 's/^[^:]*: //; s/|/\\|/g' | cut -c1-60)"
    fi
    printf ' %s |' "$cell"
  done
  echo
done

echo
echo "### How each tool writes the file (hello, $(stat -c %s "$work/hello") bytes)"
echo
echo '| tool | same inode afterwards | bytes written |'
echo '|---|---|---:|'
for t in "${tools[@]}"; do
  f=$work/try
  cp "$work/hello" "$f"
  inode=$(stat -c %i "$f")
  strace -f -o "$work/trace" -e trace=write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile \
    bash -c "$(declare -f run_tool); elfpare='$elfpare'; run_tool '$t' '$f'" >/dev/null 2>&1
  same=no
  [ "$(stat -c %i "$f")" = "$inode" ] && same=yes
  printf '| %s | %s | %d |\n' "$t" "$same" "$(bytes_written "$work/trace")"
done
