// Standard input as the keys come. On a terminal the line discipline would hold the
// keys until Enter, echo them (the console echoes them itself) and turn C-c, C-z and
// C-\ into signals: raw input turns that off, so C-a ends the terminal at once and every
// other key, C-c among them, reaches the console. Output keeps its processing (a line
// feed still starts a new line). The settings found are put back at the end.
#pragma once
#include <termios.h>

namespace wrterm {

struct term_mode {
  bool changed = false;  // standard input is a terminal and was set to raw input
  termios saved{};
};

// Raw input on standard input when it is a terminal; nothing otherwise.
void enter_raw_input(term_mode* mode);
// Puts back the settings found, when they were changed.
void leave_raw_input(const term_mode& mode);

}  // namespace wrterm
