#pragma once
// A simulated TDX module behind arch/tdcall.h: the hypercall of I/O instructions (routed
// to the fake machine's port bus unless the host refuses the port) and the acceptance of
// private pages, remembering what is accepted. Any TDCALL fails on request. Reset before
// each test.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "arch/tdcall.h"

// Completion statuses the module answers (the image treats every non-zero one alike).
#define FAKE_TDX_OPERAND_INVALID 0xc000010000000000ull
#define FAKE_TDX_PAGE_ALREADY_ACCEPTED 0x00000b0a00000000ull

struct fake_tdx_call {
    std::string entry;  // "six", "six_writeback" or "all"
    uint64_t leaf;
    tdx_call_args in;
};

struct fake_tdx_accept {
    uint64_t address;
    int level;  // 0 4 KiB, 1 2 MiB, 2 1 GiB
    bool accepted;
};

struct fake_tdx_module_state {
    std::vector<fake_tdx_call> calls;
    std::vector<fake_tdx_accept> accepts;  // every TDG.MEM.PAGE.ACCEPT, in order
    std::set<uint64_t> accepted_pages;     // 4 KiB frames accepted so far
    std::set<uint64_t> refused_accepts;    // address | level the module refuses
    std::set<uint16_t> refused_ports;      // the host answers status 1, does nothing
    int vmcall_failures = 0;               // next leaf-0 calls the module itself refuses
    bool vmcall_fails_always = false;
    uint64_t io_hypercalls = 0;
};

extern fake_tdx_module_state tdx_module;

void fake_tdx_module_reset();

// CPUID leaf 0x21 of a TDX guest: "IntelTDX    ".
void fake_tdx_guest_cpuid();

// The 4 KiB frames of [start, end) are all accepted.
bool fake_tdx_range_accepted(uint64_t start, uint64_t end);
