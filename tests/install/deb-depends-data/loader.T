
loader:     file format elf32-tradlittlemips

DYNAMIC SYMBOL TABLE:
00001a70      DF *UND*	00000000 (GLIBC_2.0)  calloc
00002380      DF *UND*	00000000 (GLIBC_2.4)  __stack_chk_fail
00000000      DO *UND*	00000000 (GLIBC_2.4)  __stack_chk_guard
