#include "tests/fakes/arch_fake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

fake_machine fake;

void fake_machine_reset()
{
    // Rebuilding in place restores the default initialisers while the object keeps its address.
    // Pointers obtained from fake_uart_at do not survive this, because the vector they point into
    // is destroyed.
    fake.~fake_machine();
    new (&fake) fake_machine();
    fake.uarts.push_back(fake_uart{});
    fake_uart second;
    second.base = 0x2f8;
    fake.uarts.push_back(second);
}

fake_uart *fake_uart_at(uint16_t base)
{
    for (auto &u : fake.uarts)
        if (u.base == base)
            return &u;
    return nullptr;
}

static fake_uart *uart_owning(uint16_t port, unsigned *offset)
{
    // A UART covers eight ports from its base, so 0x3fd belongs to the one at 0x3f8 with offset 5.
    // Without an owner, *offset stays unset and must not be read.
    for (auto &u : fake.uarts)
        if (port >= u.base && port < u.base + 8) {
            *offset = port - u.base;
            return &u;
        }
    return nullptr;
}

std::vector<fake_port_write> fake_writes_to(uint16_t first_port, uint16_t last_port)
{
    std::vector<fake_port_write> out;
    for (auto &w : fake.port_writes)
        if (w.port >= first_port && w.port <= last_port)
            out.push_back(w);
    return out;
}

void fake_cpuid_set(uint32_t leaf, uint32_t subleaf, cpuid_result value)
{
    // The cast comes before the shift, as a 32-bit value cannot be shifted by 32. Leaf 7 with
    // subleaf 1 gives the key 0x700000001.
    fake.cpuid_table[(uint64_t)leaf << 32 | subleaf] = value;
}

uint8_t arch_in8(uint16_t port)
{
    unsigned offset;
    if (fake_uart *u = uart_owning(port, &offset)) {
        // While LCR bit 7 is set, offsets 0 and 1 reach the divisor latch instead of the data and
        // interrupt-enable registers.
        bool latch = u->lcr & 0x80;
        switch (offset) {
        case 0:
            return latch ? u->dll : 0;
        case 1:
            return latch ? u->dlm : u->ier;
        case 3:
            return u->lcr;
        case 4:
            return u->mcr;
        case 5:
            u->line_status_reads++;
            // 0x60 sets both transmitter-empty bits. With transmitter_ready false, a polling loop
            // keeps seeing busy, and line_status_reads shows how often it asked.
            return u->transmitter_ready ? 0x60 : 0x00;
        default:
            return 0;
        }
    }
    // A queue of 1, 2 with a port_input of 5 reads as 1, 2, 5, 5: each read takes one queued byte,
    // then the fixed value repeats.
    auto queued = fake.port_input_queue.find(port);
    if (queued != fake.port_input_queue.end() && !queued->second.empty()) {
        uint8_t value = queued->second.front();
        queued->second.pop_front();
        return value;
    }
    auto it = fake.port_input.find(port);
    return it == fake.port_input.end() ? 0xff : it->second;
}

void arch_out8(uint8_t value, uint16_t port)
{
    // Logging comes before the UART lookup, so the log also holds writes that a UART consumes or
    // ignores.
    fake.port_writes.push_back({port, value, 8});
    unsigned offset;
    if (fake_uart *u = uart_owning(port, &offset)) {
        bool latch = u->lcr & 0x80;
        switch (offset) {
        case 0:
            if (latch)
                u->dll = value;
            else
                u->transmitted.push_back((char)value);
            break;
        case 1:
            if (latch)
                u->dlm = value;
            else
                u->ier = value;
            break;
        case 2:
            u->fcr = value;
            break;
        case 3:
            u->lcr = value;
            break;
        case 4:
            u->mcr = value;
            break;
        default:
            break;
        }
    }
}

void arch_out16(uint16_t value, uint16_t port)
{
    // A 16-bit write is only logged; it changes no UART register, even on a port a UART owns.
    fake.port_writes.push_back({port, value, 16});
}

cpuid_result arch_cpuid(uint32_t leaf, uint32_t subleaf)
{
    uint64_t key = (uint64_t)leaf << 32 | subleaf;
    // Counted before the lookup, so queries for leaves no test set are counted too.
    fake.cpuid_reads[key]++;
    auto it = fake.cpuid_table.find(key);
    return it == fake.cpuid_table.end() ? cpuid_result{} : it->second;
}

// Hardware raises #GP on RDMSR of a register it does not have, so a read of one no test
// set fails the test rather than passing with a 0 the machine would never give.
uint64_t arch_read_msr(uint32_t msr)
{
    auto it = fake.msrs.find(msr);
    if (it == fake.msrs.end()) {
        ADD_FAILURE() << "RDMSR of 0x" << std::hex << msr << ", which no test set (the hardware would raise #GP)";
        return 0;
    }
    return it->second;
}

void arch_write_msr(uint32_t msr, uint64_t value)
{
    // Writing also creates the register, so a later read of it succeeds without a preset.
    fake.msrs[msr] = value;
    fake.msr_writes.push_back(msr);
}

uint64_t arch_read_cr0()
{
    return fake.cr0;
}
void arch_write_cr0(uint64_t value)
{
    fake.cr0 = value;
}
uint64_t arch_read_cr2()
{
    return fake.cr2;
}
uint64_t arch_read_cr3()
{
    return fake.cr3;
}
void arch_write_cr3(uint64_t value)
{
    fake.cr3 = value;
    fake.cr3_writes.push_back(value);
}
uint64_t arch_read_cr4()
{
    return fake.cr4;
}
void arch_write_cr4(uint64_t value)
{
    fake.cr4 = value;
}

uint64_t arch_read_flags()
{
    return fake.flags;
}

void arch_write_flags(uint64_t value)
{
    const uint64_t id_flag = 0x200000;
    // A processor without CPUID keeps the ID bit as it was. Writing 0x200002 over flags of 0x2
    // then stores 0x2, and a toggle probe sees no change.
    if (!fake.has_cpuid)
        value = (value & ~id_flag) | (fake.flags & id_flag);
    fake.flags = value;
}

void arch_fpu_init_and_store(uint16_t *status_word, uint16_t *control_word)
{
    *status_word = fake.fpu_status_word;
    *control_word = fake.fpu_control_word;
}

void arch_load_idt(const descriptor_table_pointer *pointer)
{
    fake.idt = *pointer;
    const uint8_t *table = reinterpret_cast<const uint8_t *>(pointer->base);
    fake.idt_loads.emplace_back(table, table + (pointer->limit ? pointer->limit + 1 : 0));
}
void arch_load_gdt(const descriptor_table_pointer *pointer)
{
    fake.gdt = *pointer;
}

bool arch_rdrand64(uint64_t *value)
{
    fake.rdrand_calls++;
    // With rdrand_failures at 2, two calls return false and leave *value untouched, and the third
    // succeeds.
    if (fake.rdrand_failures > 0) {
        fake.rdrand_failures--;
        return false;
    }
    *value = fake.rdrand_value;
    return true;
}

uint64_t arch_read_tsc()
{
    fake.tsc_reads++;
    return fake.tsc;
}

void arch_memory_fence()
{
    fake.cache_events.push_back("mfence");
}

void arch_flush_cache_line(uint64_t address)
{
    char text[32];
    std::snprintf(text, sizeof text, "clflush 0x%llx", (unsigned long long)address);
    fake.cache_events.push_back(text);
}

void arch_pause()
{
    fake.pause_count++;
}

void arch_halt_forever()
{
    fake.halt_count++;
    // The jump lands in fake_runs_into_halt, whose setjmp then returns 1. Callers expect no return
    // from a halt, so an unarmed one ends the process.
    if (fake.halt_armed)
        std::longjmp(fake.halt_return, 1);
    std::fprintf(stderr, "fake: processor halted outside fake_runs_into_halt\n");
    std::abort();
}

uint64_t arch_xgetbv(uint32_t)
{
    return fake.xcr0;
}

void arch_vmgexit()
{
    fake.vmgexit_count++;
    if (!fake.on_vmgexit) {
        std::fprintf(stderr, "fake: VMGEXIT without a simulated hypervisor\n");
        std::abort();
    }
    fake.on_vmgexit();
}

uint64_t arch_svsm_call(uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9)
{
    // The hypervisor sees the GHCB MSR (and GHCB) first, then the SVSM runs.
    if (fake.on_vmgexit)
        fake.on_vmgexit();
    fake.vmgexit_count++;
    if (!fake.on_svsm_call) {
        std::fprintf(stderr, "fake: SVSM call without a simulated SVSM\n");
        std::abort();
    }
    return fake.on_svsm_call(rax, rcx, rdx, r8, r9);
}

uint32_t arch_rmpadjust(uint64_t address, uint64_t page_size, uint64_t attributes)
{
    constexpr uint32_t FAIL_INPUT = 1, FAIL_PERMISSION = 2, FAIL_SIZEMISMATCH = 6;
    fake.rmpadjust_addresses.push_back(address);
    uint64_t target_vmpl = attributes & 0xff;
    if (page_size > 1 || (attributes >> 17) != 0 || target_vmpl > 3)
        return FAIL_INPUT;
    if (page_size == 1)
        return (address & 0x1fffff) ? FAIL_INPUT : FAIL_SIZEMISMATCH;  // every entry is 4 KiB
    if (address & 0xfff)
        return FAIL_INPUT;
    if (target_vmpl <= fake.vmpl)
        return FAIL_PERMISSION;
    if (attributes & 0x1ff00)
        ADD_FAILURE() << "RMPADJUST granted VMPL " << target_vmpl << " attributes 0x" << std::hex << attributes
                      << " on 0x" << address;
    return 0;
}

uint32_t arch_pvalidate(uint64_t address, uint32_t page_size, uint32_t validate, bool *carry)
{
    *carry = false;
    // The carry is already false at this point, so a callback needs to write it only to report
    // true.
    if (!fake.on_pvalidate) {
        std::fprintf(stderr, "fake: PVALIDATE without a simulated RMP\n");
        std::abort();
    }
    return fake.on_pvalidate(address, page_size, validate, carry);
}

void arch_halt_forever_on_stack(uint64_t rsp)
{
    // Stored first, because the halt does not come back here.
    fake.halt_stack = rsp;
    arch_halt_forever();
}
