/*
 * Prints framed messages through the early console and, for fatal ones, halts the processor for
 * good afterwards.
 */
#include "runtime/messages.h"

#include "arch/cpu.h"
#include "runtime/console.h"

void warn_message(const char *text)
{
    early_console_write("\n\n");
    early_console_write(text);
    early_console_write("\n\n");
}

void fatal_error(const char *text)
{
    warn_message(text);
    early_console_write(" -- System halted");
    arch_halt_forever();
}
