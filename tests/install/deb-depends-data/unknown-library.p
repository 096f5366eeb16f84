Dynamic Section:
  NEEDED               libnowhere.so.3
  NEEDED               libc.so.6
