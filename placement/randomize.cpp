#include "placement/randomize.h"

#include "runtime/cmdline.h"
#include "runtime/messages.h"

// Only the refusal is here: without it the kernel still goes where the entry code
// computed, at its link-time virtual base, and loadflags bit 1 stays clear.
void pick_random_load_address(uint64_t, uint64_t, uint64_t *, uint64_t, uint64_t *)
{
    // -1 (no command line at all) counts as the word being given.
    if (cmdline_find_flag("nokaslr") != 0)
        warn_message("KASLR disabled: 'nokaslr' on cmdline.");
}
