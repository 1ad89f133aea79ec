import os
import lit.formats

config.name = "elfpare"
config.test_format = lit.formats.ShTest(execute_external=True)
config.suffixes = [".test"]
config.excludes = ["Inputs"]
config.test_source_root = os.path.dirname(__file__)

elfpare = lit_config.params.get("elfpare")
if not elfpare:
    lit_config.fatal("run with --param elfpare=/path/to/elfpare")
config.substitutions.append(("%elfpare", elfpare))
config.substitutions.append(("%python", "python3"))
config.substitutions.append(("%inputs", os.path.join(config.test_source_root, "Inputs")))

llvm_bin = "/usr/lib/llvm-14/bin"
config.environment["PATH"] = os.pathsep.join([llvm_bin, os.environ.get("PATH", "")])
config.environment["LC_ALL"] = "C"
# Keep the scratch files out of the source tree.
config.test_exec_root = lit_config.params.get("exec_root", config.test_source_root)
