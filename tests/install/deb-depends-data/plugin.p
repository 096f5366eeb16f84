
plugin:     file format elf32-tradlittlemips

Dynamic Section:
  NEEDED               libfoo.so.1
  NEEDED               libc.so.6
  SONAME               plugin.so
