/* Linker script for tailib.c: headers, dynamic symbols and code in an R+X
 * segment, .dynamic and data in an RW one, and last a read-only segment
 * that ends in ZEROS zero bytes. */
PHDRS {
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  data PT_LOAD FLAGS(6);
  tail PT_LOAD FLAGS(4);
  dynamic PT_DYNAMIC FLAGS(6);
  stack PT_GNU_STACK FLAGS(6);
}
SECTIONS {
  . = SIZEOF_HEADERS;
  .hash : { *(.hash) } :text
  .gnu.hash : { *(.gnu.hash) } :text
  .dynsym : { *(.dynsym) } :text
  .dynstr : { *(.dynstr) } :text
  .gnu.version : { *(.gnu.version) } :text
  .gnu.version_d : { *(.gnu.version_d) } :text
  .gnu.version_r : { *(.gnu.version_r) } :text
  .rela.dyn : { *(.rela*) } :text
  .text : { *(.text*) } :text
  .rodata : { *(.rodata*) } :text
  . = ALIGN(0x1000);
  .dynamic : { *(.dynamic) } :data :dynamic
  .got : { *(.got) *(.got.plt) } :data
  .data : { *(.data*) *(.bss*) *(COMMON) } :data
  . = ALIGN(0x1000);
  .tail : { *(.tail) tail_zeros = .; . += @ZEROS@; tail_end = .; } :tail
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
