/*
 * Emulates the instructions that raise #VC in a guest with encrypted register state, and writes
 * their results into the saved exception frame. The early handler knows only CPUID and works
 * without a GHCB. The later one sets up a GHCB on first use, decodes the instruction at RIP,
 * checks that it fits the exit code and passes it to an emulate_ function, which mostly exchanges
 * registers with the hypervisor through that GHCB. RIP moves past the instruction only when it is
 * complete, and anything unexpected ends the guest through fail.
 */
#include "guest/vc_exception.h"

#include "arch/cpu.h"
#include "arch/exception_frame.h"
#include "arch/processor.h"
#include "guest/ghcb.h"
#include "guest/insn_decoder.h"
#include "guest/sev_cpuid.h"
#include "runtime/string_routines.h"

namespace {

// Port I/O request word (exit_info_1 of exit code 0x7b).
constexpr uint64_t IOIO_INPUT = 1u << 0;
constexpr uint64_t IOIO_STRING = 1u << 2;
constexpr uint64_t IOIO_REP = 1u << 3;
// A request word carries one data-size bit and one address-size bit, so it is nonzero for each
// port instruction, and ioio_request can return 0 for other opcodes.
constexpr uint64_t IOIO_DATA8 = 1u << 4;
constexpr uint64_t IOIO_DATA16 = 1u << 5;
constexpr uint64_t IOIO_DATA32 = 1u << 6;
constexpr uint64_t IOIO_ADDRESS16 = 1u << 7;
constexpr uint64_t IOIO_ADDRESS32 = 1u << 8;
constexpr uint64_t IOIO_ADDRESS64 = 1u << 9;
constexpr uint64_t IOIO_SEGMENT_DS = 3u << 10;

[[noreturn]] void fail()
{
    request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_GENERAL);
}

bool valid(const ghcb *g, unsigned bit)
{
    return ghcb_is_valid(g, bit);
}

void advance(exception_frame *frame, const vc_context &context)
{
    frame->rip += context.decoded.insn_length;
}

void emulate_cpuid(ghcb *g, vc_context *context)
{
    exception_frame *frame = context->frame;
    // CPUID reads only EAX and ECX, hence the casts. Storing the 32-bit results back clears the
    // upper register halves, as the instruction itself does.
    cpuid_request request = {(uint32_t)frame->rax, (uint32_t)frame->rcx, 0, 0, 0, 0};
    int result = snp_cpuid_lookup(g, context, &request);
    if (result == 0) {
        frame->rax = request.eax;
        frame->rbx = request.ebx;
        frame->rcx = request.ecx;
        frame->rdx = request.edx;
        return;
    }
    // Only a missing table leads on to the hypervisor. When the table exists but cannot answer,
    // the guest ends instead of taking the hypervisor's word.
    if (result != CPUID_NO_TABLE)
        fail();
    g->rax = frame->rax;
    ghcb_mark_valid(g, GHCB_VALID_BIT(rax));
    g->rcx = frame->rcx;
    ghcb_mark_valid(g, GHCB_VALID_BIT(rcx));
    g->xcr0 = (arch_read_cr4() & CR4_OSXSAVE) ? arch_xgetbv(0) : 1;
    ghcb_mark_valid(g, GHCB_VALID_BIT(xcr0));
    if (ghcb_call(g, context, EXIT_CPUID, 0, 0) != GHCB_OK)
        fail();
    if (!valid(g, GHCB_VALID_BIT(rax)) || !valid(g, GHCB_VALID_BIT(rbx)) || !valid(g, GHCB_VALID_BIT(rcx)) ||
        !valid(g, GHCB_VALID_BIT(rdx)))
        fail();
    frame->rax = g->rax;
    frame->rbx = g->rbx;
    frame->rcx = g->rcx;
    frame->rdx = g->rdx;
}

void emulate_rdtsc(ghcb *g, vc_context *context, uint64_t exit_code)
{
    exception_frame *frame = context->frame;
    if (ghcb_call(g, context, exit_code, 0, 0) != GHCB_OK)
        fail();
    // RDTSC must leave RCX alone, so RCX is required and copied only for RDTSCP, which also
    // returns the processor's TSC_AUX value there.
    bool rdtscp = exit_code == EXIT_RDTSCP;
    if (!valid(g, GHCB_VALID_BIT(rax)) || !valid(g, GHCB_VALID_BIT(rdx)) || (rdtscp && !valid(g, GHCB_VALID_BIT(rcx))))
        fail();
    frame->rax = g->rax;
    frame->rdx = g->rdx;
    if (rdtscp)
        frame->rcx = g->rcx;
}

// The request word of a port instruction; 0 for an opcode that is none.
uint64_t ioio_request(const vc_context &context)
{
    const decoded_insn &d = context.decoded;
    uint8_t op = d.opcode_part.part_value.bytes[0];
    uint64_t word = 0;
    bool immediate_port = false;
    switch (op) {
    case 0xe4:
    case 0xe5:
        word |= IOIO_INPUT;
        immediate_port = true;
        break;
    case 0xe6:
    case 0xe7:
        immediate_port = true;
        break;
    case 0xec:
    case 0xed:
        word |= IOIO_INPUT;
        break;
    case 0xee:
    case 0xef:
        break;
    case 0x6c:
    case 0x6d:
        word |= IOIO_INPUT | IOIO_STRING;
        break;
    case 0x6e:
    case 0x6f:
        word |= IOIO_STRING | IOIO_SEGMENT_DS;
        break;
    default:
        return 0;
    }
    // A zero byte ends the list of prefixes. Both repeat prefixes count as REP, as string port
    // instructions have no compare condition to tell them apart.
    for (unsigned i = 0; i < 4 && d.legacy_prefixes.part_value.bytes[i]; i++) {
        uint8_t prefix = d.legacy_prefixes.part_value.bytes[i];
        if (prefix == 0xf2 || prefix == 0xf3)
            word |= IOIO_REP;
    }
    bool byte_sized = op == 0xe4 || op == 0xe6 || op == 0xec || op == 0xee || op == 0x6c || op == 0x6e;
    // The even opcodes move one byte. For the others only a 2-byte operand size changes the width;
    // a 64-bit operand size still moves 32 bits, the widest port access.
    if (byte_sized)
        word |= IOIO_DATA8;
    else
        word |= d.operand_bytes == 2 ? IOIO_DATA16 : IOIO_DATA32;
    word |= d.address_bytes == 2 ? IOIO_ADDRESS16 : d.address_bytes == 4 ? IOIO_ADDRESS32 : IOIO_ADDRESS64;
    uint64_t port = immediate_port ? uint64_t(d.immediate_part.part_value.bytes[0]) : (context.frame->rdx & 0xffff);
    // The port goes into bits 16 to 31. For IN AL, 0x60 with 64-bit addresses the word is 0x1 |
    // 0x10 | 0x200 | 0x600000 = 0x600211.
    return word | port << 16;
}

// Returns true when the instruction is done (advance), false when a REP transfer goes on.
bool emulate_ioio(ghcb *g, vc_context *context)
{
    exception_frame *frame = context->frame;
    uint64_t word = ioio_request(*context);
    if (!word)
        fail();
    uint64_t size = (word & IOIO_DATA8) ? 1 : (word & IOIO_DATA16) ? 2 : 4;
    uint64_t bits_mask = size == 4 ? 0xffffffffu : (1ull << (8 * size)) - 1;

    if (!(word & IOIO_STRING)) {
        // An output hands over just the bytes being written, so the rest of RAX is not exposed to
        // the hypervisor; an input sends 0.
        g->rax = (word & IOIO_INPUT) ? 0 : (frame->rax & bits_mask);
        ghcb_mark_valid(g, GHCB_VALID_BIT(rax));
        if (ghcb_call(g, context, EXIT_IOIO, word, 0) != GHCB_OK)
            fail();
        if (word & IOIO_INPUT) {
            if (!valid(g, GHCB_VALID_BIT(rax)))
                fail();
            frame->rax = g->rax & bits_mask;
        }
        return true;
    }

    // With the direction flag set, string elements run downwards in guest memory, while the
    // exchange buffer is filled upwards in either case.
    int64_t step = (frame->rflags & EFLAGS_DIRECTION) ? -int64_t(size) : int64_t(size);
    bool rep = word & IOIO_REP;
    // The count register is as wide as the address size; only that width counts and is
    // counted down, so a large RCX under a 32-bit address size still ends.
    uint8_t address_bytes = context->decoded.address_bytes;
    uint64_t count_mask = address_bytes == 2 ? 0xffff : address_bytes == 4 ? 0xffffffffu : ~uint64_t(0);
    uint64_t capacity = sizeof(g->exchange_buffer) / size;
    uint64_t count = 1;
    if (rep) {
        uint64_t remaining = frame->rcx & count_mask;
        // One pass moves no more elements than the exchange buffer holds. A REP with a count of 0
        // copies nothing and ends with left at 0.
        count = remaining < capacity ? remaining : capacity;
    }
    if (!(word & IOIO_INPUT))
        for (uint64_t i = 0; i < count; i++)
            boot::memcpy(g->exchange_buffer + i * size, (const void *)(uintptr_t)(frame->rsi + i * step), size);
    // The hypervisor finds string data through this address. Output data must be in the buffer
    // before the call, and input data can be taken out only after it.
    g->scratch_area = (uint64_t)(uintptr_t)g->exchange_buffer;
    ghcb_mark_valid(g, GHCB_VALID_BIT(scratch_area));
    if (ghcb_call(g, context, EXIT_IOIO, word, count) != GHCB_OK)
        fail();
    if (word & IOIO_INPUT) {
        for (uint64_t i = 0; i < count; i++)
            boot::memcpy((void *)(uintptr_t)(frame->rdi + i * step), g->exchange_buffer + i * size, size);
        frame->rdi += count * step;
    } else {
        frame->rsi += count * step;
    }
    if (!rep)
        return true;
    // If the buffer held 2000 elements, a count of 5000 would leave 3000, then 1000, then 0. The
    // first two passes return false with the count and pointer registers updated, so running the
    // instruction again continues where this pass stopped.
    uint64_t left = ((frame->rcx & count_mask) - count) & count_mask;
    // A 32-bit count register is written as a whole register: its upper half clears.
    frame->rcx = address_bytes == 2 ? (frame->rcx & ~count_mask) | left : left;
    return left == 0;
}

}  // namespace

// Nothing is decoded here, so the two opcode bytes at RIP are compared directly: the exit code
// alone does not prove that the instruction is CPUID.
void on_vc_exception_early(exception_frame *frame, uint64_t error_code)
{
    if (error_code != EXIT_CPUID)
        fail();
    const uint8_t *rip = (const uint8_t *)(uintptr_t)frame->rip;
    if (rip[0] != 0x0f || rip[1] != 0xa2)
        fail();
    cpuid_request request = {(uint32_t)frame->rax, (uint32_t)frame->rcx, 0, 0, 0, 0};
    // With a null GHCB the lookup's fix-ups go through the MSR protocol. Without a table the whole
    // answer does, and a nonzero sub-leaf of a leaf that needs one then ends the guest.
    int result = snp_cpuid_lookup(nullptr, nullptr, &request);
    if (result == CPUID_NO_TABLE)
        result = cpuid_via_msr_protocol(&request);
    if (result != 0)
        fail();
    // The frame's RAX loses the leaf number here, so the checks below use request.leaf, which the
    // lookup leaves unchanged.
    frame->rax = request.eax;
    frame->rbx = request.ebx;
    frame->rcx = request.ecx;
    frame->rdx = request.edx;
    // A hypervisor that hides the extended leaves or SEV itself is not believed.
    if ((request.leaf == 0x80000000 && request.eax <= 0x8000001e) ||
        (request.leaf == 0x8000001f && !(request.eax & CPUID_8000001F_EAX_SEV)))
        fail();
    // CPUID is two bytes long, 0f a2; without this step the return would run it again and raise
    // the same exception.
    frame->rip += 2;
}

void on_vc_exception(exception_frame *frame, uint64_t exit_code)
{
    // The GHCB is set up by the first exception that needs it and then reused, which is why the
    // request is cleared before each new one is filled in.
    if (!active_ghcb && !ghcb_setup())
        fail();
    ghcb *g = (ghcb *)(uintptr_t)active_ghcb;
    ghcb_clear_request(g);
    vc_context context;
    boot::memset(&context, 0, sizeof(context));
    context.frame = frame;
    if (exit_code >= 0x40 && exit_code <= 0x5f)
        fail();

    uint8_t code[INSN_MAX_LENGTH];
    // The length is not known yet, so the maximum is copied; the decoder then finds the real
    // length, which advance adds to RIP.
    boot::memcpy(code, (const void *)(uintptr_t)frame->rip, sizeof(code));
    if (decode_instruction(&context.decoded, code, sizeof(code), INSN_MODE_64) != 0)
        fail();
    const uint8_t *op = context.decoded.opcode_part.part_value.bytes;
    uint8_t opcode_bytes = context.decoded.opcode_part.part_bytes;

    // Each case compares the decoded opcode with the exit code, so that a code that does not
    // belong to the instruction at RIP ends the guest instead of changing the wrong registers.
    switch (exit_code) {
    case EXIT_CPUID:
        if (opcode_bytes != 2 || op[0] != 0x0f || op[1] != 0xa2)
            fail();
        emulate_cpuid(g, &context);
        break;
    case EXIT_RDTSC:
        if (opcode_bytes != 2 || op[0] != 0x0f || op[1] != 0x31)
            fail();
        emulate_rdtsc(g, &context, exit_code);
        break;
    case EXIT_RDTSCP:
        // Opcode 0f 01 is shared by several instructions; the ModRM byte f9 is what makes it
        // RDTSCP.
        if (opcode_bytes != 2 || op[0] != 0x0f || op[1] != 0x01 || context.decoded.modrm_part.part_bytes != 1 ||
            context.decoded.modrm_part.part_value.bytes[0] != 0xf9)
            fail();
        emulate_rdtsc(g, &context, exit_code);
        break;
    case EXIT_IOIO:
        if (opcode_bytes != 1)
            fail();
        if (!emulate_ioio(g, &context))
            return;  // the REP transfer goes on: the instruction runs again
        break;
    default:
        fail();
    }
    advance(frame, context);
}
