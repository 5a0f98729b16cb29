#pragma once
// The two message routines every failure of the boot-loader road ends in. With the
// console off they print nothing.

// "\n\n", the text, "\n\n"; returns.
void warn_message(const char *text);

// The warning framing, then " -- System halted", then halts forever (HLT loop).
[[noreturn]] void fatal_error(const char *text);
