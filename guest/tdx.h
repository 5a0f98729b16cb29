#pragma once
// TDX guest support: hypercalls through the TDX module, port input and output through
// them, and the acceptance of private memory.

#include "arch/tdcall.h"

// TDCALL leaves.
#define TDCALL_VP_VMCALL 0
#define TDCALL_MEM_PAGE_ACCEPT 6

// RCX of a hypercall: the registers exposed to the host (RDX, RBX, RSI, RDI, R8-R15).
#define TDX_VMCALL_EXPOSED_REGISTERS 0xffcc

// The hypercall sub-function of an I/O instruction (in R11).
#define TDX_VMCALL_IO_INSTRUCTION 30

// Page levels of TDG.MEM.PAGE.ACCEPT, in the address's low bits.
#define TDX_ACCEPT_LEVEL_4K 0
#define TDX_ACCEPT_LEVEL_2M 1
#define TDX_ACCEPT_LEVEL_1G 2

// 1 once tdx_vmcall_failed has started its message: a failure while it prints halts.
extern uint8_t tdx_vmcall_failing;

// True when CPUID leaf 0x21 answers "IntelTDX    " (EBX, EDX, ECX), whatever the maximum
// leaf says.
bool tdx_cpuid_reports_guest();

// Called by the main path after the default port operations are installed and before the
// serial console is set up: in a TDX guest replaces them with hypercalls. Returns.
void tdx_detect_switch_port_io();

// A hypercall: sets args->rcx, runs TDCALL leaf 0 and returns the hypercall status (r10;
// 0 is success) with the block holding the returned registers. Halts through
// tdx_vmcall_failed when the TDX module refuses the call.
uint64_t tdx_vmcall_checked(tdx_call_args *args);

// "TDVMCALL failed. TDX module bug?" through fatal_error; a second failure, while that
// message is printed through the same hypercalls, halts at once.
[[noreturn]] void tdx_vmcall_failed();

// The port operations of a TDX guest, in the slots of port_access_table. Writes the host
// refuses are dropped; a refused read yields 0xff.
uint8_t tdx_port_in8(uint16_t port);
void tdx_port_out8(uint8_t value, uint16_t port);
void tdx_port_out16(uint16_t value, uint16_t port);

// Accepts the guest physical range [start, end) in the largest pages that fit, smaller
// ones where the module refuses a larger one. True when all of it was accepted; false at
// the first page that could not be (the pages before it stay accepted).
bool tdx_accept_pages(uint64_t start, uint64_t end);
