#include "image/image_layout.h"
#include "placement/entropy.h"

// Host tests give the randomizer a sequence of their own instead of this.
uint64_t boot_entropy_u64(const char *)
{
    return boot_entropy_mix(build_id_text, active_boot_params);
}
