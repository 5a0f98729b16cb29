#pragma once
// Host models of the processor behind arch/cpu.h. One global machine, reset by each test
// through fake_machine_reset(); tests read and preset its state directly.

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/cpu.h"

// A 16550 UART at one I/O base: registers, the divisor latch behind LCR bit 7, a
// line-status register that reports ready or busy, and the bytes sent.
struct fake_uart {
    uint16_t base = 0x3f8;
    uint8_t ier = 0, fcr = 0, lcr = 0, mcr = 0;
    uint8_t dll = 0, dlm = 0;
    bool transmitter_ready = true;
    uint64_t line_status_reads = 0;
    std::string transmitted;
};

struct fake_port_write {
    uint16_t port;
    uint32_t value;
    int width;  // 8 or 16
};

struct fake_machine {
    std::vector<fake_uart> uarts;              // two ports by default: 0x3f8 and 0x2f8
    std::vector<fake_port_write> port_writes;  // every OUT, in order (the CRT log among them)
    std::map<uint16_t, uint8_t> port_input;    // IN of a port no UART owns returns this (0xff if absent)
    std::map<uint16_t, std::deque<uint8_t>> port_input_queue;  // consumed before port_input

    std::map<uint64_t, cpuid_result> cpuid_table;  // key: leaf << 32 | subleaf
    std::map<uint64_t, int> cpuid_reads;
    std::map<uint32_t, uint64_t> msrs;  // a read of a register not in here fails the test
    std::vector<uint32_t> msr_writes;

    uint64_t cr0 = 0x11, cr2 = 0, cr3 = 0, cr4 = 0;
    uint64_t flags = 0x2;
    bool has_cpuid = true;                                   // whether EFLAGS.ID can be toggled
    uint16_t fpu_status_word = 0, fpu_control_word = 0x37f;  // what FNINIT leaves

    int rdrand_failures = 0;  // RDRAND calls that fail before the first success
    uint64_t rdrand_value = 0;
    int rdrand_calls = 0;
    uint64_t tsc = 0;
    int tsc_reads = 0;

    descriptor_table_pointer idt{}, gdt{};
    // Each table as the processor found it when it was loaded (a limit 0 table is empty).
    std::vector<std::vector<uint8_t>> idt_loads;
    uint64_t pause_count = 0;
    std::vector<std::string> cache_events;  // "mfence" and "clflush 0x..." in order
    std::vector<uint64_t> cr3_writes;
    // The confidential-guest instructions: each VMGEXIT calls on_vmgexit (a simulated
    // hypervisor, tests/fakes/sev_hypervisor.h); the SVSM call receives its registers.
    std::function<void()> on_vmgexit;
    std::function<uint64_t(uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9)> on_svsm_call;
    int vmgexit_count = 0;
    uint64_t xcr0 = 1;
    // RMPADJUST as the processor checks it: a 4 KiB reverse-map entry, a target VMPL that
    // must be less privileged than vmpl, no reserved bits. A successful grant of
    // permissions or of the VMSA bit fails the test: the lower VMPL gains the page.
    uint8_t vmpl = 0;  // the guest's own level
    std::vector<uint64_t> rmpadjust_addresses;
    std::function<uint32_t(uint64_t address, uint32_t page_size, uint32_t validate, bool *carry)> on_pvalidate;

    uint64_t halt_stack = 0;  // the stack pointer of arch_halt_forever_on_stack

    bool halt_armed = false;
    std::jmp_buf halt_return;
    int halt_count = 0;
};

extern fake_machine fake;

void fake_machine_reset();
fake_uart *fake_uart_at(uint16_t base);

// CRT-controller writes (index port and data port pairs) since the last reset.
std::vector<fake_port_write> fake_writes_to(uint16_t first_port, uint16_t last_port);

void fake_cpuid_set(uint32_t leaf, uint32_t subleaf, cpuid_result value);

// Runs body; a halt inside it longjmps back here. Returns true when body halted.
// Body must not own objects with destructors across the halt point.
template <typename Body>
bool fake_runs_into_halt(Body body)
{
    fake.halt_armed = true;
    if (setjmp(fake.halt_return) == 0) {
        body();
        fake.halt_armed = false;
        return false;
    }
    fake.halt_armed = false;
    return true;
}
