#include "leave.h"

#include <cstdio>
#include <cstring>
#include <elf.h>

#include "diag.h"
#include "ident.h"
#include "trim.h"
#include "writeback.h"

// Section types the tool chain puts outside the loaded segments. Spelled
// out: older headers lack some of them.
constexpr uint64_t shtrelr = 19, shtgnuattributes = 0x6ffffff5, shtprocattributes = 0x70000003;
constexpr uint64_t llvmfirst = 0x6fff4c00, llvmlast = 0x6fff4cff;

static bool toolchaintype(uint64_t type, uint64_t machine) {
  switch (type) {
  case SHT_SYMTAB:
  case SHT_STRTAB:
  case SHT_REL:
  case SHT_RELA:
  case shtrelr:
  case SHT_GROUP:
  case SHT_SYMTAB_SHNDX:
  case shtgnuattributes:
    return true;
  case shtprocattributes:
    // A processor-specific number: attributes on ARM and RISC-V only.
    return machine == EM_ARM || machine == EM_RISCV || machine == EM_MIPS;
  default:
    // MIPS keeps its debugging formats under processor-specific types
    // (SHT_MIPS_DEBUG, SHT_MIPS_DWARF, ...).
    if (machine == EM_MIPS && type >= SHT_LOPROC && type <= SHT_HIPROC)
      return true;
    return type >= llvmfirst && type <= llvmlast;
  }
}

// Names that compilers, linkers and debuggers give the sections they leave
// outside the loaded segments, matched as prefixes.
static const char *const toolchainnames[] = {".debug",
                                             ".zdebug",
                                             ".rel.debug",
                                             ".rela.debug",
                                             ".symtab",
                                             ".strtab",
                                             ".shstrtab",
                                             ".comment",
                                             ".note",
                                             ".gnu.build.attributes",
                                             ".gnu_debuglink",
                                             ".gnu_debugaltlink",
                                             ".gnu_debugdata",
                                             ".gnu.warning",
                                             ".gnu.attributes",
                                             ".GCC.command.line",
                                             ".annobin",
                                             ".stab",
                                             ".ARM.attributes",
                                             ".riscv.attributes",
                                             ".llvm",
                                             ".BTF",
                                             ".ctf",
                                             ".gnu.lto",
                                             ".go.",
                                             ".gosymtab",
                                             ".gopclntab",
                                             ".rustc",
                                             ".deplibs",
                                             ".pdr",     // MIPS procedure descriptors, from gas
                                             ".mdebug"}; // MIPS ECOFF debugging

// Enough of a name to match it against every prefix above.
constexpr size_t decisive = 24;

// name[0..n) is the name, or its first n bytes when cut.
static bool toolchainname(const char *name, size_t n) {
  for (const char *prefix : toolchainnames) {
    size_t k = strlen(prefix);
    if (k <= n && memcmp(name, prefix, k) == 0)
      return true;
  }
  return false;
}

// The section names' string table, read once per file and only when a
// name decides. 64 KiB holds every name of the tables linkers make; a name
// that starts past it is not read, and its section is not taken as private:
// a program that finds its data by name reads the same table, and one that
// hides the name that far is no more ours to judge than a name that cannot
// be read at all.
constexpr size_t namewindow = 64 * 1024;
static char names[namewindow];

// Reads the first namewindow bytes of section strindex into names;
// *loaded is how many (0 when the index or the section is not usable).
// Called while entry index is being visited: when strindex lies in the same
// block of the table, its header is taken from memory, not read again.
template <typename E>
static int readnames(int fd, const sectiontable &table, uint64_t strindex, uint64_t index, uint64_t filesize,
                     size_t *loaded) {
  using Shdr = typename E::Shdr;
  *loaded = 0;
  if (strindex == SHN_UNDEF || strindex >= table.count)
    return 1;
  Shdr sh;
  uint64_t blockstart = index - index % sectionsperblock;
  if (strindex >= blockstart && strindex - blockstart < sectionsperblock)
    memcpy(&sh, sectionblock + (strindex - blockstart) * sizeof sh, sizeof sh);
  else if (!readcontents(fd, &sh, sizeof sh, table.offset + strindex * sizeof sh))
    return 0;
  uint64_t offset = getfield(sh.sh_offset), size = getfield(sh.sh_size);
  if (getfield(sh.sh_type) == SHT_NOBITS || offset > filesize || size > filesize - offset)
    return 1;
  size_t n = size < namewindow ? static_cast<size_t>(size) : namewindow;
  if (n > 0 && !readcontents(fd, names, n, offset))
    return 0;
  *loaded = n;
  return 1;
}

// The name at offset in names[0..loaded): false when it cannot be judged
// (it starts past what was read, or is cut before a prefix could match).
static bool findname(uint64_t offset, size_t loaded, const char **name, size_t *n) {
  if (offset >= loaded)
    return false;
  size_t room = loaded - static_cast<size_t>(offset);
  *name = names + offset;
  *n = strnlen(*name, room);
  return *n < room || *n >= decisive;
}

// Sections of code (allocated and executable), and those of them with bytes
// in this file: a debug file made by eu-strip -f keeps its segments' file
// sizes, but not its code.
struct codesections {
  uint64_t all = 0, infile = 0;
  template <typename Shdr> void count(const Shdr &sh) {
    constexpr uint64_t code = SHF_ALLOC | SHF_EXECINSTR;
    if ((getfield(sh.sh_flags) & code) == code && getfield(sh.sh_size) > 0) {
      ++all;
      infile += getfield(sh.sh_type) != SHT_NOBITS;
    }
  }
  bool nocode() const { return all > 0 && infile == 0; }
};

template <typename E> static int judge(int fd, const pareplan *plan, leaveverdict *verdict) {
  using Ehdr = typename E::Ehdr;
  using Phdr = typename E::Phdr;
  using Shdr = typename E::Shdr;
  const auto *original = reinterpret_cast<const Ehdr *>(plan->original);
  const auto *image = reinterpret_cast<const Ehdr *>(plan->image);
  const auto *phdrs = static_cast<const Phdr *>(plan->table);

  // A separate debug file: its code lives in the program it describes, so
  // its executable segments have no file bytes (objcopy --only-keep-debug),
  // or, below, its code sections none (eu-strip -f). The
  // table is the rewritten one, whose p_filesz may be lower than the file's:
  // an executable segment's drops to 0 only when all its bytes were cut,
  // which the trimming allows for a writable one alone, so a program whose
  // code is all zeros and writable would count as a debug file too.
  uint64_t phnum = getfield(original->e_phnum), codesegments = 0, withbytes = 0;
  for (uint64_t i = 0; i < phnum; ++i) {
    if (getfield(phdrs[i].p_type) != PT_LOAD || !(getfield(phdrs[i].p_flags) & PF_X))
      continue;
    ++codesegments;
    withbytes += getfield(phdrs[i].p_filesz) != 0;
  }
  if (codesegments > 0 && withbytes == 0) {
    verdict->reason = leavereason::debugfile;
    return 1;
  }

  uint64_t filesize = plan->result.before, end = plan->described;
  sectiontable table;
  // Reads nothing without a section header table (e_shoff 0).
  if (!findsections<E>(fd, original, filesize, &table))
    return 0;
  if (table.count > 0) {
    verdict->sections = true;
    uint64_t tableend = table.offset + table.count * sizeof(Shdr);
    if (tableend > end)
      end = tableend;
    uint64_t kept = finallength<E>(image, plan->newsize);
    uint64_t machine = getfield(original->e_machine), strindex = getfield(original->e_shstrndx);
    bool xindex = strindex == SHN_XINDEX, namesread = false, failed = false;
    size_t loaded = 0;
    codesections code;
    // The table and the names before it in one call, unless the plan read
    // them already; the reads below then take them from memory.
    filespan span = tablewithnames<E>(table);
    if (span.size > 0)
      readahead(fd, span.offset, span.size);
    int ok = eachsection<E>(fd, table, [&](const Shdr &sh, uint64_t index) {
      if (index == 0 && xindex)
        strindex = getfield(sh.sh_link); // extended numbering keeps the index here
      code.count(sh);
      uint64_t type = getfield(sh.sh_type), size = getfield(sh.sh_size), offset = getfield(sh.sh_offset);
      // Only contents that lie in the file count, as for the header rewrite.
      if (type == SHT_NULL || type == SHT_NOBITS || size == 0 || offset > filesize ||
          size > filesize - offset)
        return true;
      if (offset + size > end)
        end = offset + size;
      if ((getfield(sh.sh_flags) & SHF_ALLOC) || offset + size <= kept || toolchaintype(type, machine))
        return true;
      if (!namesread) {
        namesread = true;
        if (!readnames<E>(fd, table, strindex, index, filesize, &loaded)) {
          failed = true;
          return false;
        }
      }
      const char *name;
      size_t n;
      if (!findname(getfield(sh.sh_name), loaded, &name, &n) || toolchainname(name, n))
        return true;
      verdict->reason = leavereason::privatesection;
      verdict->index = index;
      size_t keep = n < sizeof verdict->section - 1 ? n : sizeof verdict->section - 1;
      memcpy(verdict->section, name, keep);
      verdict->section[keep] = '\0';
      return false;
    });
    if (!ok || failed)
      return 0;
    if (verdict->reason != leavereason::none)
      return 1;
    if (code.nocode()) {
      verdict->reason = leavereason::debugfile;
      return 1;
    }
  }

  if (filesize <= end)
    return 1;
  // Zeros past the end are padding, not data: the same backward scan as the
  // trimming, which skips holes and most often stops at the first block, as
  // an archive ends in its own directory or footer.
  uint32_t last = static_cast<uint32_t>(filesize);
  if (!truncatezeros(fd, &last, static_cast<uint32_t>(end)))
    return 0;
  if (last > end) {
    verdict->reason = leavereason::appended;
    verdict->bytes = filesize - end;
  }
  return 1;
}

template <typename E> static int judgeunplanned(int fd, const pareplan *plan, leaveverdict *verdict) {
  using Shdr = typename E::Shdr;
  sectiontable table;
  if (!findsections<E>(fd, reinterpret_cast<const typename E::Ehdr *>(plan->original), plan->result.before,
                       &table))
    return 0;
  codesections code;
  int ok = eachsection<E>(fd, table, [&](const Shdr &sh, uint64_t) {
    code.count(sh);
    return code.infile == 0;
  });
  if (ok && code.nocode())
    verdict->reason = leavereason::debugfile;
  return ok;
}

int leaveunplanned(int fd, const pareplan *plan, leaveverdict *verdict) {
  *verdict = leaveverdict{};
  if (plan->described == 0)
    return 1;
  do_reverse_endian = plan->original[EI_DATA] != hostdata;
  return plan->elfclass == ELFCLASS32 ? judgeunplanned<Elf32>(fd, plan, verdict)
                                      : judgeunplanned<Elf64>(fd, plan, verdict);
}

int leavealone(int fd, const pareplan *plan, leaveverdict *verdict) {
  *verdict = leaveverdict{};
  // The byte order is the plan's file's, whatever was read in between.
  do_reverse_endian = plan->original[EI_DATA] != hostdata;
  return plan->elfclass == ELFCLASS32 ? judge<Elf32>(fd, plan, verdict) : judge<Elf64>(fd, plan, verdict);
}

// n with a comma between each group of three digits.
static void withcommas(uint64_t n, char *out) {
  char digits[24];
  int len = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
  int o = 0;
  for (int i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0)
      out[o++] = ',';
    out[o++] = digits[i];
  }
  out[o] = '\0';
}

// The figures and the name a line shows. The name comes from the file:
// printable ASCII alone reaches the terminal.
struct lineparts {
  char count[32];
  const char *what;
  char name[sizeof leaveverdict::section];
};

static void getparts(const leaveverdict &verdict, lineparts *parts) {
  withcommas(verdict.bytes, parts->count);
  parts->what = verdict.sections ? "section" : "segment";
  size_t i = 0;
  for (; verdict.section[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(verdict.section[i]);
    parts->name[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  parts->name[i] = '\0';
}

// The texts below are written out in both functions, so that the manual
// check reads each line's text from leaveline as it reads every other.
const char *leavemessage(const leaveverdict &verdict, char *buffer, size_t size) {
  lineparts p;
  getparts(verdict, &p);
  if (verdict.reason == leavereason::appended)
    snprintf(buffer, size, "left as it is: %s bytes past its last %s (an appended archive?)", p.count,
             p.what);
  else if (verdict.reason == leavereason::privatesection && p.name[0] == '\0')
    snprintf(buffer, size, "left as it is: section %llu (no name) is not loaded and would be cut",
             static_cast<unsigned long long>(verdict.index));
  else if (verdict.reason == leavereason::privatesection)
    snprintf(buffer, size, "left as it is: section %s is not loaded and would be cut", p.name);
  else if (verdict.reason == leavereason::android)
    snprintf(buffer, size, "left as it is: a library for Android's loader, which needs its section headers");
  else
    return nullptr;
  return buffer;
}

void leaveline(const leaveverdict &verdict) {
  lineparts p;
  getparts(verdict, &p);
  if (verdict.reason == leavereason::appended)
    errf("left as it is: %s bytes past its last %s (an appended archive?)", p.count, p.what);
  else if (verdict.reason == leavereason::privatesection && p.name[0] == '\0')
    errf("left as it is: section %llu (no name) is not loaded and would be cut",
         static_cast<unsigned long long>(verdict.index));
  else if (verdict.reason == leavereason::privatesection)
    errf("left as it is: section %s is not loaded and would be cut", p.name);
  else if (verdict.reason == leavereason::android)
    err("left as it is: a library for Android's loader, which needs its section headers");
}
