/*
 * Detects a TDX guest and carries its port accesses and page acceptance to the TDX module. After
 * tdx_detect_switch_port_io, port operations reach tdx_port_call through port_access_table, and
 * from there the host through tdx_vmcall_checked. Page acceptance is a direct TDCALL to the module
 * and takes no part in that path.
 */
#include "guest/tdx.h"

#include "arch/cpu.h"
#include "runtime/cpu_features.h"
#include "runtime/messages.h"
#include "runtime/port_io.h"

#define SIZE_4K 0x1000ull
#define SIZE_2M 0x200000ull
#define SIZE_1G 0x40000000ull

uint8_t tdx_vmcall_failing;

bool tdx_cpuid_reports_guest()
{
    uint32_t eax, ebx, ecx, edx;
    cpuid_subleaf(0x21, 0, &eax, &ebx, &ecx, &edx);
    // "Inte" "lTDX" "    ", little-endian.
    return ebx == 0x65746e49 && edx == 0x5844546c && ecx == 0x20202020;
}

void tdx_detect_switch_port_io()
{
    if (!tdx_cpuid_reports_guest())
        return;
    port_access_table.read8 = tdx_port_in8;
    port_access_table.write8 = tdx_port_out8;
    port_access_table.write16 = tdx_port_out16;
}

uint64_t tdx_vmcall_checked(tdx_call_args *args)
{
    args->rcx = TDX_VMCALL_EXPOSED_REGISTERS;
    // Two results are kept apart: a nonzero TDCALL return means the module refused the call and
    // ends the guest, while the host's own status in r10 goes to the caller.
    if (tdcall_all_regs(TDCALL_VP_VMCALL, args) != 0)
        tdx_vmcall_failed();
    return args->r10;
}

void tdx_vmcall_failed()
{
    // The message goes out through the port hypercalls that just failed.
    if (tdx_vmcall_failing)
        arch_halt_forever();
    tdx_vmcall_failing = 1;
    fatal_error("TDVMCALL failed. TDX module bug?");
}

static uint64_t tdx_port_call(uint64_t size, uint64_t write, uint16_t port, uint64_t value, uint64_t *read)
{
    // Zeroing matters twice: r10 = 0 selects the standard sub-functions, and the unused registers
    // exposed to the host carry no stack contents.
    tdx_call_args args = {};
    args.r11 = TDX_VMCALL_IO_INSTRUCTION;
    args.r12 = size;
    args.r13 = write;
    args.r14 = port;
    args.r15 = value;
    uint64_t status = tdx_vmcall_checked(&args);
    *read = args.r11;
    return status;
}

uint8_t tdx_port_in8(uint16_t port)
{
    uint64_t value;
    if (tdx_port_call(1, 0, port, 0, &value) != 0)
        return 0xff;
    return (uint8_t)value;
}

void tdx_port_out8(uint8_t value, uint16_t port)
{
    uint64_t ignored;
    tdx_port_call(1, 1, port, value, &ignored);
}

void tdx_port_out16(uint16_t value, uint16_t port)
{
    uint64_t ignored;
    tdx_port_call(2, 1, port, value, &ignored);
}

// Any status but 0 is a refusal, also "already accepted": the caller asked for memory
// nothing has accepted yet, so that answer means the bookkeeping went wrong.
static bool tdx_accept_page(uint64_t address, uint64_t level)
{
    tdx_call_args args = {};
    // The level fits in the low bits because the callers pass addresses aligned to at least 4 KiB.
    args.rcx = address | level;
    return tdcall_six_regs(TDCALL_MEM_PAGE_ACCEPT, &args) == 0;
}

bool tdx_accept_pages(uint64_t start, uint64_t end)
{
    // Sizes are chosen anew at each step: [0x1ff000, 0x401000) takes a 4 KiB page, a 2 MiB page at
    // 0x200000 and a 4 KiB page at 0x400000.
    while (start < end) {
        uint64_t length = end - start;
        if (!(start & (SIZE_1G - 1)) && length >= SIZE_1G && tdx_accept_page(start, TDX_ACCEPT_LEVEL_1G)) {
            start += SIZE_1G;
            continue;
        }
        if (!(start & (SIZE_2M - 1)) && length >= SIZE_2M && tdx_accept_page(start, TDX_ACCEPT_LEVEL_2M)) {
            start += SIZE_2M;
            continue;
        }
        if ((start & (SIZE_4K - 1)) || length < SIZE_4K || !tdx_accept_page(start, TDX_ACCEPT_LEVEL_4K))
            return false;
        start += SIZE_4K;
    }
    return true;
}
