#include "term_mode.h"

#include <unistd.h>

namespace wrterm {

void enter_raw_input(term_mode* mode) {
  if (!isatty(0) || tcgetattr(0, &mode->saved) != 0) return;
  termios raw = mode->saved;
  // No line editing, echo or signal keys; no flow-control keys (C-s, C-q go to the
  // console). Carriage returns still arrive as line feeds, as Enter gave them before.
  raw.c_lflag &= tcflag_t(~(ICANON | ECHO | ECHONL | ISIG | IEXTEN));
  raw.c_iflag &= tcflag_t(~(IXON | IXOFF | BRKINT | ISTRIP | INLCR | IGNCR));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  mode->changed = tcsetattr(0, TCSAFLUSH, &raw) == 0;
}

void leave_raw_input(const term_mode& mode) {
  if (mode.changed) tcsetattr(0, TCSAFLUSH, &mode.saved);
}

}  // namespace wrterm
