// The 32-bit entry's helpers that need no privilege, run as a 32-bit host program (the
// register arguments through inline assembly): the gate layout and the encryption-bit
// search on this processor. Exit status 0 when every check holds.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

// What the helpers read from the image's data.
uint64_t sev_status_copy, encryption_check_scratch;

static int failures;

static void check(int condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "entry32 check failed: %s\n", what);
        failures++;
    }
}

static void set_gate(uint32_t handler, uint32_t vector, uint32_t *table)
{
    asm volatile("call set_idt_gate_32" : "+a"(handler), "+d"(vector), "+c"(table) : : "memory");
}

static int cpuid_reports_sev(void)
{
    uint32_t eax, ebx, ecx, edx;
    asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0x80000000), "c"(0));
    if (eax < 0x8000001f)
        return 0;
    asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0x8000001f), "c"(0));
    return eax & 2;
}

int main(void)
{
    uint32_t table[64];
    memset(table, 0xcc, sizeof(table));
    set_gate(0x00123456, 29, table);
    check(table[58] == 0x00083456, "gate 29 low word: handler bits 0-15, selector 8");
    check(table[59] == 0x00128e00, "gate 29 high word: handler bits 16-31, 32-bit interrupt gate");
    check(table[57] == 0xcccccccc && table[60] == 0xcccccccc, "nothing beside the gate written");

    // Without SEV in CPUID the search ends before the status register (which a program
    // could not read): position 0, EBX kept.
    if (!cpuid_reports_sev()) {
        uint32_t eax, ebx = 0x12345678;
        asm volatile("call encryption_bit_position_32" : "=a"(eax), "+b"(ebx) : : "ecx", "edx", "memory");
        check(eax == 0, "no SEV: position 0");
        check(ebx == 0x12345678, "EBX kept");
    }
    return failures != 0;
}
