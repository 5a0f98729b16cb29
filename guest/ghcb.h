#pragma once
// The GHCB protocol through which an SEV-ES or SEV-SNP guest asks the hypervisor for
// services: short requests in the GHCB MSR (MSR_GHCB), requests with registers or data in
// the GHCB page shared with the hypervisor, and the termination request that ends every
// SEV failure that cannot be printed. The message codes and exit codes are also the 32-bit
// entry's (guest/entry32.S).

#include "arch/compiler.h"
#include "arch/processor.h"

// MSR-protocol message codes (bits 0-11 of a request or response).
#define GHCB_MSR_SEV_INFO_REQUEST ARCH_U64(0x002)
#define GHCB_MSR_SEV_INFO_RESPONSE ARCH_U64(0x001)
#define GHCB_MSR_CPUID_REQUEST ARCH_U64(0x004)
#define GHCB_MSR_CPUID_RESPONSE ARCH_U64(0x005)
#define GHCB_MSR_REGISTER_REQUEST ARCH_U64(0x012)
#define GHCB_MSR_REGISTER_RESPONSE ARCH_U64(0x013)
#define GHCB_MSR_PAGE_STATE_REQUEST ARCH_U64(0x014)
#define GHCB_MSR_PAGE_STATE_RESPONSE ARCH_U64(0x015)
#define GHCB_MSR_VMPL_REQUEST ARCH_U64(0x016)
#define GHCB_MSR_VMPL_RESPONSE ARCH_U64(0x017)
#define GHCB_MSR_FEATURES_REQUEST ARCH_U64(0x080)
#define GHCB_MSR_FEATURES_RESPONSE ARCH_U64(0x081)
#define GHCB_MSR_TERMINATE_REQUEST ARCH_U64(0x100)
#define GHCB_MSR_CODE_MASK ARCH_U64(0xfff)

// The exit codes of the intercepts the #VC handlers emulate (the GHCB's exit_code).
#define EXIT_RDTSC ARCH_U64(0x6e)
#define EXIT_CPUID ARCH_U64(0x72)
#define EXIT_IOIO ARCH_U64(0x7b)
#define EXIT_RDTSCP ARCH_U64(0x87)

#ifndef __ASSEMBLER__

#include "guest/insn_decoder.h"

// Termination reasons: (set, code).
constexpr uint32_t SEV_TERM_SET_GENERAL = 0;
constexpr uint32_t SEV_TERM_GENERAL = 0;   // #VC not emulated, or emulation failed
constexpr uint32_t SEV_TERM_PROTOCOL = 1;  // protocol versions do not meet 1 to 2
constexpr uint32_t SEV_TERM_SNP_UNSUPPORTED = 2;
constexpr uint32_t SEV_TERM_SET_BOOT = 1;
constexpr uint32_t SEV_TERM_GHCB_REGISTRATION = 0;
constexpr uint32_t SEV_TERM_PAGE_STATE = 1;
constexpr uint32_t SEV_TERM_VALIDATION = 2;
constexpr uint32_t SEV_TERM_NOT_VMPL0 = 3;
constexpr uint32_t SEV_TERM_CPUID_TABLE = 4;
constexpr uint32_t SEV_TERM_CPUID_HYPERVISOR = 5;
constexpr uint32_t SEV_TERM_SECRETS_PAGE = 6;
constexpr uint32_t SEV_TERM_NO_SVSM = 7;
constexpr uint32_t SEV_TERM_SVSM_VMPL0 = 8;
constexpr uint32_t SEV_TERM_SVSM_CALLING_AREA = 9;

// The GHCB page: the fields the image uses at their offsets. A u64 field at offset 8 x n
// has valid bit n of valid_bits.
struct ghcb {
    uint8_t reserved_000[0x1f8];
    uint64_t rax;
    uint8_t reserved_200[0x308 - 0x200];
    uint64_t rcx;
    uint64_t rdx;
    uint64_t rbx;
    uint8_t reserved_320[0x390 - 0x320];
    uint64_t exit_code;
    uint64_t exit_info_1;
    uint64_t exit_info_2;
    uint64_t scratch_area;  // guest-physical address of string data
    uint8_t reserved_3b0[0x3e8 - 0x3b0];
    uint64_t xcr0;
    uint64_t valid_bits[2];
    uint8_t reserved_400[0x800 - 0x400];
    uint8_t exchange_buffer[0x7f0];
    uint8_t reserved_ff0[0xffa - 0xff0];
    uint16_t request_version;
    uint32_t usage_code;
};
CHECK_OFFSET(ghcb, rax, 0x1f8);
CHECK_OFFSET(ghcb, rcx, 0x308);
CHECK_OFFSET(ghcb, rdx, 0x310);
CHECK_OFFSET(ghcb, rbx, 0x318);
CHECK_OFFSET(ghcb, exit_code, 0x390);
CHECK_OFFSET(ghcb, exit_info_1, 0x398);
CHECK_OFFSET(ghcb, exit_info_2, 0x3a0);
CHECK_OFFSET(ghcb, scratch_area, 0x3a8);
CHECK_OFFSET(ghcb, xcr0, 0x3e8);
CHECK_OFFSET(ghcb, valid_bits, 0x3f0);
CHECK_OFFSET(ghcb, exchange_buffer, 0x800);
CHECK_OFFSET(ghcb, request_version, 0xffa);
CHECK_OFFSET(ghcb, usage_code, 0xffc);
CHECK_SIZE(ghcb, 0x1000);

// Valid bits of the fields, by offset / 8.
#define GHCB_VALID_BIT(field) (offsetof(ghcb, field) / 8)

inline void ghcb_mark_valid(ghcb *g, unsigned bit)
{
    g->valid_bits[bit / 64] |= 1ull << (bit % 64);
}
inline bool ghcb_is_valid(const ghcb *g, unsigned bit)
{
    return (g->valid_bits[bit / 64] >> (bit % 64)) & 1;
}
// Clears exit_code and valid_bits, as every requester does before it fills a request.
inline void ghcb_clear_request(ghcb *g)
{
    g->exit_code = 0;
    g->valid_bits[0] = 0;
    g->valid_bits[1] = 0;
}

struct exception_frame;

// The state of one #VC emulation.
struct vc_context {
    exception_frame *frame;
    decoded_insn decoded;
    uint64_t vector;  // an exception the hypervisor asked for
    uint64_t error_code;
};

// Results of ghcb_call.
constexpr int GHCB_OK = 0;
constexpr int GHCB_HV_ERROR = 2;
constexpr int GHCB_EXCEPTION = 4;

// The image's GHCB page (zero-initialised data) and its address while set up, else 0.
extern ghcb ghcb_page;
extern uint64_t active_ghcb;

// One MSR-protocol exchange: writes request into the GHCB MSR, VMGEXIT, returns the MSR.
uint64_t ghcb_msr_exchange(uint64_t request);

// Asks the hypervisor to end the guest with reason (set, code), then halts for good.
// Usable at any time in an SEV-ES or SEV-SNP guest.
[[noreturn]] void request_termination(uint32_t set, uint32_t code);

// Makes the GHCB page shared, zeroes it, fills the decoder's table references, sets
// active_ghcb and, in SEV-SNP guests, registers the page (refused: ends the guest with
// (1, 0)). False when the page cannot be made shared. Called by on_vc_exception and
// snp_reject_unsupported_features when active_ghcb is 0.
bool ghcb_setup();

// One exchange through g: GHCB_OK, GHCB_HV_ERROR, or GHCB_EXCEPTION with the vector (and
// error code) the hypervisor asked for in context. Never ends the guest itself.
int ghcb_call(ghcb *g, vc_context *context, uint64_t exit_code, uint64_t exit_info_1, uint64_t exit_info_2);

// True when address lies in the GHCB page; the page-fault handler refuses to map it.
bool is_ghcb_page_address(uint64_t address);

// Called by drop_exception_handlers while the runtime table is still loaded: when a GHCB
// was set up, returns its page to private memory and unmaps it; stops with a message when
// that fails or RDRAND is missing. Returns.
void ghcb_page_teardown();

#endif
