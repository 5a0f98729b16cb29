/*
 * Plays the TDX module behind three TDCALL entries. Each goes through one dispatcher, which logs
 * the arguments and then handles a hypercall or a page acceptance; port hypercalls that are not
 * refused reach the arch fake's ports. Outcomes collect in one global state that is reset before
 * each test. The entries differ in which registers they hand back, and an unexpected leaf or
 * sub-function fails the running test.
 */
#include "tests/fakes/tdx_module.h"

#include <gtest/gtest.h>

#include "arch/cpu.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/state_reset.h"

fake_tdx_module_state tdx_module;

void fake_tdx_module_reset()
{
    tdx_module = fake_tdx_module_state{};
}

static test_state_reset_registration tdx_module_registration(fake_tdx_module_reset);

void fake_tdx_guest_cpuid()
{
    fake_cpuid_set(0x21, 0, {0, 0x65746e49, 0x20202020, 0x5844546c});
}

bool fake_tdx_range_accepted(uint64_t start, uint64_t end)
{
    // The start is rounded down and the end is exclusive: 0x1800 to 0x2001 checks pages 0x1000 and
    // 0x2000.
    for (uint64_t page = start & ~0xfffull; page < end; page += 0x1000)
        if (!tdx_module.accepted_pages.count(page))
            return false;
    return true;
}

// Values the host leaves in registers it was not asked for, so a caller relying on them
// shows up.
static const uint64_t host_garbage = 0xdeadbeefcafef00dull;

static uint64_t page_accept(tdx_call_args *args)
{
    uint64_t level = args->rcx & 7;
    uint64_t address = args->rcx & ~0xfffull;
    if (level > 2)
        return FAKE_TDX_OPERAND_INVALID;
    // Levels 0, 1 and 2 give 4 KiB, 2 MiB and 1 GiB.
    uint64_t size = 0x1000ull << (9 * level);
    fake_tdx_accept record{address, (int)level, false};
    if (address & (size - 1)) {
        tdx_module.accepts.push_back(record);
        return FAKE_TDX_OPERAND_INVALID;
    }
    // The key includes the level, so a test can refuse a 2 MiB accept while the 4 KiB accept at
    // the same address still works.
    if (tdx_module.refused_accepts.count(address | level)) {
        tdx_module.accepts.push_back(record);
        return FAKE_TDX_OPERAND_INVALID;
    }
    // The whole range is checked before anything is inserted, so a failed accept leaves no page
    // newly accepted.
    for (uint64_t page = address; page < address + size; page += 0x1000)
        if (tdx_module.accepted_pages.count(page)) {
            tdx_module.accepts.push_back(record);
            return FAKE_TDX_PAGE_ALREADY_ACCEPTED;
        }
    for (uint64_t page = address; page < address + size; page += 0x1000)
        tdx_module.accepted_pages.insert(page);
    record.accepted = true;
    tdx_module.accepts.push_back(record);
    return 0;
}

static uint64_t vmcall(tdx_call_args *args)
{
    if (tdx_module.vmcall_fails_always)
        return FAKE_TDX_OPERAND_INVALID;
    // This fails the TDCALL itself, before any register changes; a host refusal instead returns
    // status 0 with a nonzero R10.
    if (tdx_module.vmcall_failures > 0) {
        tdx_module.vmcall_failures--;
        return FAKE_TDX_OPERAND_INVALID;
    }
    EXPECT_EQ(args->rcx, 0xffccu) << "hypercall with other registers exposed";
    EXPECT_EQ(args->r10, 0u) << "not a standard hypercall";
    uint64_t sub_function = args->r11;
    args->rdx = args->r8 = args->r9 = args->rbx = args->rdi = args->rsi = host_garbage;
    if (sub_function != 30) {
        ADD_FAILURE() << "hypercall sub-function " << sub_function;
        args->r10 = 1;
        return 0;
    }
    tdx_module.io_hypercalls++;
    uint64_t size = args->r12, write = args->r13, value = args->r15;
    uint16_t port = (uint16_t)args->r14;
    EXPECT_TRUE(size == 1 || size == 2) << "I/O size " << size;
    EXPECT_LE(args->r14, 0xffffu);
    // The inputs must be read before this line overwrites them.
    args->r12 = args->r13 = args->r14 = args->r15 = host_garbage;
    if (tdx_module.refused_ports.count(port)) {
        args->r10 = 1;
        args->r11 = host_garbage;
        return 0;
    }
    args->r10 = 0;
    if (write) {
        if (size == 1)
            arch_out8((uint8_t)value, port);
        else
            arch_out16((uint16_t)value, port);
        args->r11 = host_garbage;
    } else {
        // Only the low byte holds the port's value, so a caller that doesn't truncate sees
        // garbage.
        args->r11 = (host_garbage & ~0xffull) | arch_in8(port);
    }
    return 0;
}

static uint64_t tdcall(const char *entry, uint64_t leaf, tdx_call_args *args)
{
    // Logged by value before dispatch, because the handlers overwrite the arguments.
    tdx_module.calls.push_back({entry, leaf, *args});
    switch (leaf) {
    case 0:
        return vmcall(args);
    case 6:
        return page_accept(args);
    default:
        ADD_FAILURE() << "TDCALL leaf " << leaf;
        return FAKE_TDX_OPERAND_INVALID;
    }
}

// The six-register entries see only RCX, RDX and R8-R11 of the module's answer.
uint64_t tdcall_six_regs(uint64_t leaf, tdx_call_args *args)
{
    // Working on a copy leaves the caller's registers unchanged; only the status gets back.
    tdx_call_args copy = *args;
    return tdcall("six", leaf, &copy);
}

uint64_t tdcall_six_regs_writeback(uint64_t leaf, tdx_call_args *args)
{
    tdx_call_args copy = *args;
    uint64_t status = tdcall("six_writeback", leaf, &copy);
    // Changes to RBX, RSI, RDI and R12 to R15 stay in the copy.
    args->rcx = copy.rcx;
    args->rdx = copy.rdx;
    args->r8 = copy.r8;
    args->r9 = copy.r9;
    args->r10 = copy.r10;
    args->r11 = copy.r11;
    return status;
}

uint64_t tdcall_all_regs(uint64_t leaf, tdx_call_args *args)
{
    // The caller's own structure is passed, so it receives every change, garbage included.
    return tdcall("all", leaf, args);
}
