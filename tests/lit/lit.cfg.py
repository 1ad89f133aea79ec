import atexit
import os
import shlex
import shutil
import tempfile
import lit.formats

config.name = "elfpare"
config.test_format = lit.formats.ShTest(execute_external=True)
config.suffixes = [".test"]
config.excludes = ["Inputs"]
config.test_source_root = os.path.dirname(__file__)

elfpare = lit_config.params.get("elfpare")
if not elfpare:
    lit_config.fatal("run with --param elfpare=/path/to/elfpare")

# A cross-built program (--param emulator="qemu-s390x -L /usr/s390x-linux-gnu")
# is run through a small script that starts it under the emulator and passes
# the script's own name on as argv[0]: messages then carry the name the test
# used, and a copy of the script (cp %elfpare ./ep) acts as a copy of the
# program. Script and program sit in a fresh folder under /tmp that every
# user can reach, since one case runs them as nobody.
emulator = lit_config.params.get("emulator")
if emulator:
    folder = tempfile.mkdtemp(prefix="elfpare-lit-")
    atexit.register(shutil.rmtree, folder, True)
    os.chmod(folder, 0o755)
    target = os.path.join(folder, "elfpare.target")
    shutil.copy(elfpare, target)
    os.chmod(target, 0o755)
    elfpare = os.path.join(folder, "elfpare")
    with open(elfpare, "w") as script:
        command = " ".join(shlex.quote(word) for word in shlex.split(emulator))
        script.write(f'#!/bin/sh\nexec {command} -0 "$0" {shlex.quote(target)} "$@"\n')
    os.chmod(elfpare, 0o755)
    lit_config.note(f"cross build: %elfpare runs {target} under {command}")
config.substitutions.append(("%elfpare", elfpare))
# Fault injection traces the program's own system calls: only a native one.
# LeakSanitizer cannot run under ptrace, so a sanitizer build is traced with
# leak checks off.
if not emulator and shutil.which("strace"):
    config.available_features.add("strace")
    asan = os.environ.get("ASAN_OPTIONS", "")
    config.substitutions.append(("%strace", "env " + shlex.quote("ASAN_OPTIONS=%s:detect_leaks=0" % asan) + " strace"))
config.substitutions.append(("%python", "python3"))
config.substitutions.append(("%inputs", os.path.join(config.test_source_root, "Inputs")))

llvm_bin = "/usr/lib/llvm-14/bin"
config.environment["PATH"] = os.pathsep.join([llvm_bin, os.environ.get("PATH", "")])
config.environment["LC_ALL"] = "C"
# Keep the scratch files out of the source tree.
config.test_exec_root = lit_config.params.get("exec_root", config.test_source_root)
