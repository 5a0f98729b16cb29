#pragma once
// Status results of the runtime's checked routines: 0 or a negative errno value, so that a
// result handed on to the kernel's conventions means the same there.

#define BOOT_STATUS_OK 0
#define BOOT_STATUS_NO_MEMORY (-12)  // ENOMEM: a fixed pool (the page-table pages) is used up
#define BOOT_STATUS_INVALID (-22)    // EINVAL: malformed input, or a missing argument
#define BOOT_STATUS_RANGE (-34)      // ERANGE: the value does not fit
