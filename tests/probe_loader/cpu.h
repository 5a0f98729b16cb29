/*
 * Wraps port access, wrmsr, cpuid and hlt as inline functions that keep no state, so callers need
 * no assembly of their own.
 */
#pragma once
// The few privileged instructions the loader needs.

#include <stdint.h>

inline void port_out8(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline uint8_t port_in8(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void write_msr(uint32_t msr, uint64_t value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32)));
}

[[noreturn]] inline void halt_forever()
{
    for (;;) {
        // A non-maskable interrupt ends hlt even after cli, so the loop halts again.
        asm volatile("cli; hlt");
    }
}

struct cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};

inline cpuid_result cpuid(uint32_t leaf)
{
    cpuid_result r;
    // Ecx is zeroed because some leaves take a subleaf number from it.
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}
