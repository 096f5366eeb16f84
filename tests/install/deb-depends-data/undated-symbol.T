DYNAMIC SYMBOL TABLE:
00001b00      DF *UND*	00000000  Base        foo_missing
