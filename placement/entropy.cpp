#include "placement/entropy.h"

#include "arch/cpu.h"
#include "runtime/cpu_features.h"
#include "runtime/port_io.h"
#include "runtime/string_routines.h"

namespace {

uint64_t rotate_xor(uint64_t h, const uint8_t *bytes, size_t words)
{
    for (size_t i = 0; i < words; ++i) {
        uint64_t w;
        boot::memcpy(&w, bytes + i * 8, 8);
        h = ((h >> 7) | (h << 57)) ^ w;
    }
    return h;
}

// Waits out a null count: right after the counter was written its latched value means nothing.
uint16_t read_timer()
{
    uint8_t status, low, high;
    do {
        port_write8(ENTROPY_PIT_READ_BACK_COUNTER0, ENTROPY_PIT_COMMAND_PORT);
        status = port_read8(ENTROPY_PIT_COUNTER0_PORT);
        low = port_read8(ENTROPY_PIT_COUNTER0_PORT);
        high = port_read8(ENTROPY_PIT_COUNTER0_PORT);
    } while (status & ENTROPY_PIT_STATUS_NULL_COUNT);
    return (uint16_t)(high << 8 | low);
}

}  // namespace

uint64_t boot_entropy_mix(const char *build_text, const zero_page *block)
{
    // Only whole words: the last bytes of a text that does not fill one are left out.
    uint64_t h = rotate_xor(0, (const uint8_t *)build_text, (boot::strlen(build_text) + 1) / 8);
    h = rotate_xor(h, (const uint8_t *)block, ZERO_PAGE_SIZE / 8);

    bool have_random = false;
    if (cpu_feature_present(CPU_FEATURE_RDRAND)) {
        for (int i = 0; i < ENTROPY_RDRAND_TRIES; ++i) {
            uint64_t value;
            if (arch_rdrand64(&value)) {
                h ^= value;
                have_random = true;
                break;
            }
        }
    }
    bool have_tsc = cpu_feature_present(CPU_FEATURE_TSC);
    if (have_tsc)
        h ^= arch_read_tsc();
    if (!have_random && !have_tsc)
        h ^= read_timer();

    unsigned __int128 product = (unsigned __int128)h * ENTROPY_FOLD_MULTIPLIER;
    return (uint64_t)product + (uint64_t)(product >> 64);
}
