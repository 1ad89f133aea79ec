/* Linker script for crafted.c. The driver substitutes TAILFLAGS (4 for R,
 * 5 for R+X), ZEROS (the tail's zero bytes) and, for a writable segment
 * above the tail, RW_PHDR and RW_SECTION; otherwise those lines are dropped.
 * The tail segment starts on a page of its own, so zeros cut from it would
 * lie past the page the file then ends in when ZEROS exceeds a page; paring
 * keeps them, since the segment is not writable. */
ENTRY(_start)
PHDRS {
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  tail PT_LOAD FLAGS(@TAILFLAGS@);
  rw PT_LOAD FLAGS(6);                                     /* RW_PHDR */
  stack PT_GNU_STACK FLAGS(6);
}
SECTIONS {
  . = 0x400000 + SIZEOF_HEADERS;
  .text : { *(.text*) } :text
  .rodata : { *(.rodata*) } :text
  . = ALIGN(0x1000);
  .tail : { *(.tail) tail_zeros = .; . += @ZEROS@; tail_end = .; } :tail
  . = ALIGN(0x1000); .bss (NOLOAD) : { *(.bss*) *(COMMON) } :rw  /* RW_SECTION */
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.data*) }
}
