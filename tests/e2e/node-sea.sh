#!/usr/bin/env bash
# A Node.js single executable application, built as Node 20 documents it:
# `node --experimental-sea-config`, a copy of node, then postject (from the
# npm registry) injects the blob under the sentinel fuse. postject adds it
# as a note in a new read-only last PT_LOAD of 64 KiB that ends in zeros,
# which paring must keep: cut, they come back writable (Linux) or the
# program dies (qemu-user 7.2, Linux before 6.7).
#
#   node-sea.sh ELFPARE WORKDIR
#
# The app prints its arguments and, for each of its own loadable segments,
# the /proc/self/maps lines over it (range, protection, what backs it), then
# exits with status 3. Pared, it must print the same and exit the same,
# natively and under qemu-x86_64 (qemu-user); every segment without write
# permission must keep its file bytes. The built app (about 100 MB, as node
# is) is kept in WORKDIR/cache and built again only when node, postject or
# the app change. Exit 0 pass, 1 failure, 77 when nothing could run; a part
# this machine cannot run is reported as "skipped: <reason>".
set -uo pipefail

elfpare=$1 work=$2
postject_version=1.0.0-alpha.6
fuse=NODE_SEA_FUSE_fce680ab2cc467b6e072b8b5df1996b2

for t in node npm npx readelf timeout sha256sum python3; do
  command -v $t >/dev/null || { echo "skipped: $t is missing (nodejs, in tests/e2e/packages.txt, brings node, npm and npx)"; exit 77; }
done
node=$(readlink -f "$(command -v node)")
if ! node --help 2>/dev/null | grep -q -- --experimental-sea-config; then
  echo "skipped: node $(node --version) cannot build a single executable (no --experimental-sea-config)"
  exit 77
fi
if ! grep -q "$fuse" "$node"; then
  echo "skipped: $node has no $fuse: this node was built without single executable support"
  exit 77
fi

mkdir -p "$work/cache" && rm -rf "$work/run" && mkdir -p "$work/run" || exit 1
work=$(cd "$work" && pwd) elfpare=$(readlink -f "$elfpare")
cache=$work/cache run=$work/run

cat >"$run/app.js" <<'EOF'
// Prints its arguments and the maps lines over its own loadable segments.
const fs = require("fs");
const exe = fs.realpathSync(process.execPath);
const fd = fs.openSync(exe, "r");
const head = Buffer.alloc(64);
fs.readSync(fd, head, 0, 64, 0);
const phoff = Number(head.readBigUInt64LE(32));
const phentsize = head.readUInt16LE(54), phnum = head.readUInt16LE(56);
const table = Buffer.alloc(phentsize * phnum);
fs.readSync(fd, table, 0, table.length, phoff);
fs.closeSync(fd);
const page = 4096;
const segments = [];
for (let i = 0; i < phnum; i++) {
  const at = i * phentsize;
  if (table.readUInt32LE(at) !== 1) continue;
  const vaddr = Number(table.readBigUInt64LE(at + 16)), memsz = Number(table.readBigUInt64LE(at + 40));
  segments.push([Math.floor(vaddr / page) * page, Math.ceil((vaddr + memsz) / page) * page]);
}
const maps = fs.readFileSync("/proc/self/maps", "utf8").trim().split("\n").map((line) => {
  const f = line.split(/\s+/);
  const [lo, hi] = f[0].split("-").map((x) => parseInt(x, 16));
  return { lo, hi, prot: f[1], offset: parseInt(f[2], 16), path: f.slice(5).join(" ") };
});
// A position-independent node is mapped at a bias: where the program's
// mapping of file offset 0 starts, less its first segment's page.
const first = maps.filter((m) => m.path === exe && m.offset === 0).sort((a, b) => a.lo - b.lo)[0];
const bias = first ? first.lo - segments[0][0] : 0;
console.log("single executable says hello; arguments: " + process.argv.slice(2).join(" "));
segments.forEach(([lo, hi], i) => {
  for (const m of maps)
    if (m.lo < hi + bias && m.hi > lo + bias)
      console.log(`segment ${i}: ${(m.lo - bias).toString(16)}-${(m.hi - bias).toString(16)} ${m.prot} ` +
                  (m.path === exe ? "program" : m.path || "anonymous"));
});
process.exitCode = 3;
EOF
echo '{ "main": "app.js", "output": "sea-prep.blob", "disableExperimentalSEAWarning": true }' >"$run/sea-config.json"

# Built once for this node, postject and app.
key=$( (node --version; echo "$postject_version"; sha256sum "$node" | cut -c1-64; cat "$run/app.js") | sha256sum | cut -c1-16)
if [ "$(cat "$cache/key" 2>/dev/null)" != "$key" ] || [ ! -x "$cache/app" ]; then
  rm -f "$cache/key" "$cache/app"
  if [ ! -x "$cache/postject/node_modules/.bin/postject" ]; then
    if ! out=$(npm install --prefix "$cache/postject" --no-save --no-audit --no-fund --loglevel=error \
      "postject@$postject_version" 2>&1); then
      echo "skipped: npm cannot install postject@$postject_version: $(echo "$out" | tail -2 | tr '\n' ' ')"
      exit 77
    fi
  fi
  (cd "$run" && node --experimental-sea-config sea-config.json) >"$run/build.log" 2>&1 &&
    cp "$node" "$cache/app.new" &&
    (cd "$cache/postject" && npx --no-install postject "$cache/app.new" NODE_SEA_BLOB "$run/sea-prep.blob" \
      --sentinel-fuse "$fuse") >>"$run/build.log" 2>&1 &&
    mv "$cache/app.new" "$cache/app" || { echo "FAIL building the app:"; cat "$run/build.log"; exit 1; }
  echo "$key" >"$cache/key"
fi

failures=0 ran=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

orig=$cache/app pared=$run/app
cp "$orig" "$pared" || exit 1
out=$("$elfpare" "$pared" 2>&1) || fail "elfpare failed: $out"
[ -z "$out" ] || fail "elfpare printed: $out"

# The last PT_LOAD is postject's: read-only, its note's bytes then zeros.
loads() { readelf -lW "$1" 2>/dev/null | awk '$1 == "LOAD"'; }
last=$(loads "$orig" | tail -1)
read -r _ off _ _ filesz _ flags _ <<<"$last"
[ "$flags" = R ] || fail "the app's last LOAD is not postject's read-only segment: $last"
used=$(tail -c +$((off + 1)) "$orig" | head -c $((filesz)) | python3 -c 'import sys; print(len(sys.stdin.buffer.read().rstrip(b"\0")))')
echo "note: the app's last LOAD: offset $off, flags $flags, $((filesz)) bytes in the file, zero from byte $used on"
# Every segment without write permission keeps its file bytes.
kept_a=$(loads "$orig" | awk '$7 !~ /W/') kept_b=$(loads "$pared" | awk '$7 !~ /W/')
[ "$kept_a" = "$kept_b" ] || fail "a read-only segment changed: [$kept_a] became [$kept_b]"
size_a=$(stat -c %s "$orig") size_b=$(stat -c %s "$pared")
((size_b < size_a)) || fail "the pared app is not smaller: $size_a -> $size_b bytes"
echo "note: $size_a -> $size_b bytes"
cp "$pared" "$pared.once" && "$elfpare" "$pared" && cmp -s "$pared" "$pared.once" ||
  fail "a second paring changed the file"
rm -f "$pared.once"

# Original and pared under one loader: the same output and status.
compare() {
  local name=$1 a b
  shift
  a=$(cd "$run" && timeout 300 "$@" "$orig" one two 2>&1; echo "status=$?")
  case $a in
    *"single executable says hello; arguments: one two"*"segment "*"status=3") ;;
    *)
      if [ "$name" = qemu-user ]; then
        echo "skipped: qemu-user: the unpared app itself fails there: $(echo "$a" | tail -3 | tr '\n' ' ')"
        return
      fi
      fail "$name: the unpared app did not run as expected: [$a]"
      return ;;
  esac
  ran=$((ran + 1))
  b=$(cd "$run" && timeout 300 "$@" "$pared" one two 2>&1; echo "status=$?")
  if [ "$a" = "$b" ]; then
    echo "ok $name: same output, status and protections ($(echo "$a" | grep -c '^segment ') maps lines)"
  else
    fail "$name: the pared app differs:"
    diff <(echo "$a") <(echo "$b") | head -20
  fi
}

compare native
if command -v "qemu-$(uname -m)" >/dev/null; then
  compare qemu-user "qemu-$(uname -m)"
else
  echo "skipped: qemu-user: qemu-$(uname -m) is missing (qemu-user, in tests/e2e/packages.txt)"
fi

if ((ran == 0 && failures == 0)); then
  echo "skipped: the app could be run nowhere"
  exit 77
fi
((failures == 0)) || { echo "$failures failure(s)"; exit 1; }
