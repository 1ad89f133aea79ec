/* The ELF note the NDK's start files put in every library and executable
   they link: owner "Android", type 1 (NT_ANDROID_TYPE_IDENT), the API level
   as a 32-bit word, and in newer NDKs the NDK's version and build number,
   64 bytes each. Allocated, so the linker places it in a PT_NOTE segment;
   with -DUNALLOCATED the same note stays outside every segment. With
   -DPADDING=N a note of another owner, N bytes of descriptor, comes first
   and moves the Android note that far into the file. */
#ifdef UNALLOCATED
	.section .note.android.ident,"",%note
#else
	.section .note.android.ident,"a",%note
#endif
	.balign 4
#ifdef PADDING
	.long 8
	.long PADDING
	.long 0x7a7a
	.ascii "Padding\0"
	.fill PADDING, 1, 0x5a
#endif
	.long 2f-1f
	.long 4f-3f
	.long 1
1:	.ascii "Android\0"
2:
3:	.long 24
#ifdef NDK_STRINGS
	.ascii "r26b"
	.fill 60, 1, 0
	.ascii "11394342"
	.fill 56, 1, 0
#endif
4:
	.section .note.GNU-stack,"",%progbits
