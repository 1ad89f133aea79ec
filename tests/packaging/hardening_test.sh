#!/usr/bin/env bash
# hardening-check on a built program: each hardening flag the build used must
# show. Where hardening-check cannot see a flag in the program itself, the
# compiler's record in the debugging information must name it, and the
# reason hardening-check cannot is checked too:
#  - stack clash protection shows only in a function whose stack frame is
#    large enough to need probing, and elfpare has none;
#  - the control-flow protection note is dropped by the linker when any
#    object lacks it, and the C library's start files (crti.o) may.
# Usage: hardening_test.sh BINARY DEBUG_FILE FLAG...
#   DEBUG_FILE holds the program's DWARF (the program itself, or its file
#   from the -dbgsym package); FLAG is a flag the build passed:
#   -fstack-protector-strong -fstack-clash-protection -fcf-protection -fPIE
#   -D_FORTIFY_SOURCE -pie -Wl,-z,relro -Wl,-z,now
set -euo pipefail
bin=$1 debug=$2
shift 2
command -v hardening-check >/dev/null || { echo "skipped: hardening-check is not installed (package devscripts)"; exit 77; }
fail=0
bad() { echo "FAIL: $*"; fail=1; }

report=$(hardening-check "$bin" || true)
echo "$report"
verdict() { # LABEL -> what hardening-check says after the colon
  sed -n "s/^ $1: //p" <<<"$report"
}

# What the compiler recorded for each C++ unit (gcc keeps the options in
# DW_AT_producer); empty where there is no debugging information.
producers=$(readelf --debug-dump=info "$debug" 2>/dev/null | grep 'DW_AT_producer.*GNU C++' || true)
units=$(grep -c . <<<"$producers" || true)
recorded() { # FLAG -> 0 when every unit of the program names FLAG
  [ -n "$producers" ] || return 2
  [ "$(grep -cE -- " $1(=[a-z]+)?( |$)" <<<"$producers" || true)" = "$units" ]
}

for flag in "$@"; do
  [ -n "$flag" ] || continue # a flag this build did not use
  case $flag in
  -pie) label="Position Independent Executable" ;;
  -fstack-protector-strong) label="Stack protected" ;;
  -D_FORTIFY_SOURCE) label="Fortify Source functions" ;;
  -Wl,-z,relro) label="Read-only relocations" ;;
  -Wl,-z,now) label="Immediate binding" ;;
  -fstack-clash-protection) label="Stack clash protection" ;;
  -fcf-protection) label="Control flow integrity" ;;
  -fPIE) label="" ;;
  *) bad "unknown flag $flag"; continue ;;
  esac
  if [[ $flag == -f* ]]; then
    rc=0
    recorded "$flag" || rc=$?
    case $rc in
    0) echo "ok: all $units units compiled with $flag" ;;
    1) bad "$flag missing from the compiler's record of some unit" ;;
    2) echo "skipped: $debug records no compiler options (GCC's debugging information does), so $flag is not checked there" ;;
    esac
  fi
  [ -n "$label" ] || continue
  said=$(verdict "$label")
  [[ $said == yes* ]] && continue
  case $flag:$said in
  -fstack-clash-protection:"unknown, no -fstack-clash-protection instructions found")
    # Probes are emitted only for frames past the probing interval (4 KiB):
    # no instruction may reserve that much at once.
    big=0
    for n in $(objdump -d -M intel --no-show-raw-insn "$bin" | sed -nE 's/.*\ssub\s+rsp,(0x[0-9a-f]+)$/\1/p'); do
      if ((n > big)); then big=$((n)); fi
    done
    if ((big >= 4096)); then
      bad "$label: $said, yet a stack frame of $big bytes is reserved"
    else
      echo "note: $label: $said (largest stack frame reserved at once: $big bytes, below the 4096-byte probing interval)"
    fi
    ;;
  -fcf-protection:"no, not found!")
    crt=$(${CC:-cc} -print-file-name=crti.o)
    if readelf -n "$crt" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
      bad "$label: $said although $crt carries the IBT and SHSTK note"
    else
      echo "note: $label: $said ($crt carries no IBT and SHSTK note, so the linker leaves it off the program)"
    fi
    ;;
  *) bad "$label: $said" ;;
  esac
done
exit $fail
