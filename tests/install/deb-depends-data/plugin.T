
plugin:     file format elf32-tradlittlemips

DYNAMIC SYMBOL TABLE:
00000000  w   DF *UND*	00000000  Base        __gmon_start__
00001a70      DF *UND*	00000000 (GLIBC_2.0)  calloc
00001a60      DF *UND*	00000000 (GLIBC_2.4)  __syslog_chk
00000000  w   DF *UND*	00000000 (GLIBC_2.2)  __cxa_finalize
00001b00      DF *UND*	00000000  Base        foo_old
00001b10      DF *UND*	00000000  Base        foo_epoch
00001b20      DF *UND*	00000000 (FOO_2)      foo_tagged
00002000 g    DO .data	0000001c  Base        plugin_api
