
loader:     file format elf32-tradlittlemips

Dynamic Section:
  NEEDED               libc.so.6
  NEEDED               ld.so.1
  SONAME               loader.so
