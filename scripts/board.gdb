# gdb commands for the board model's stub: `source scripts/board.gdb` (or
# gdb -x scripts/board.gdb). gdb keeps the registers it has read until the
# core runs; a monitor command that changes them (reset) makes it read them
# again.
define hookpost-monitor
  maintenance flush register-cache
end
