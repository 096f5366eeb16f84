Dynamic Section:
  NEEDED               libfoo.so.1
