/*
 * Models the machine under real-mode setup code: a setup segment, linear memory reached through
 * segment registers, and a BIOS whose answers the test supplies. Ports, CPUID, MSRs, CR0 and halts
 * are forwarded to the arch fake, with optional hooks around ports and MSR writes. Host objects
 * outside the setup segment get token offsets, which let host pointers pass through 32-bit offset
 * fields and back. fake_bios_reset must come first, since both memories are empty until it sizes
 * them.
 */
#include "tests/fakes/bios_fake.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bios_setup/pm_switch.h"
#include "bios_setup/rm_arch.h"

fake_bios_machine fake_bios;

namespace {

const uint32_t token_base = 0x10000;  // no setup offset reaches it

uint32_t linear_index(uint16_t segment, uint32_t offset)
{
    // 0xffff:0x0010 gives 0x100000, just past 1 MiB. With A20 closed the mask drops bit 20 and the
    // access wraps to address 0.
    uint32_t address = ((uint32_t)segment << 4) + offset;
    if (!fake_bios.a20_open)
        address &= 0xfffff;
    // Four bytes is the widest access the fs and gs helpers make, and the check demands that room
    // even for one byte. A caller that uses the pointer for a longer copy must check the rest of
    // its range itself.
    if (address + 4 > fake_bios.linear.size()) {
        std::fprintf(stderr, "fake BIOS: linear address 0x%x outside the model\n", address);
        std::abort();
    }
    return address;
}

uint8_t *linear_at(uint16_t segment, uint32_t offset)
{
    return &fake_bios.linear[linear_index(segment, offset)];
}

}  // namespace

void fake_bios_reset()
{
    fake_machine_reset();
    fake_bios.~fake_bios_machine();
    new (&fake_bios) fake_bios_machine();
    fake_bios.segment.assign(0x10000, 0);
    // The highest real-mode address, 0xffff:0xffff, is 0x10ffef, so 0x110000 bytes hold every
    // segment:offset pair with a 16-bit offset.
    fake_bios.linear.assign(0x110000, 0);
}

void *fake_bios_pointer(uint16_t segment, uint32_t offset)
{
    // The setup segment has its own storage, apart from linear memory, and its offsets may be
    // tokens, so it needs the other lookup.
    if (segment == fake_bios.ds)
        return rm_arch_segment_pointer(offset);
    return linear_at(segment, offset);
}

std::vector<fake_bios_call> fake_bios_calls_of(uint8_t interrupt_number, uint16_t function, bool match_ax)
{
    std::vector<fake_bios_call> out;
    for (auto &c : fake_bios.calls) {
        const uint16_t ax = (uint16_t)c.in.eax;
        // Without match_ax only the high bytes count: function 0xe801 then matches a call with AX
        // 0xe820, which it would not with match_ax.
        if (c.interrupt_number == interrupt_number && (match_ax ? ax == function : ax >> 8 == function >> 8))
            out.push_back(c);
    }
    return out;
}

void fake_bios_put_linear(uint32_t address, const std::string &text)
{
    // The extra byte copies the terminating NUL. at() checks only the first address, so the whole
    // text must fit behind it.
    std::memcpy(&fake_bios.linear.at(address), text.c_str(), text.size() + 1);
}

void bios_call(uint8_t interrupt_number, const bios_reg_image *in, bios_reg_image *out)
{
    // Recorded before the handler runs, so the log shows the registers as the caller passed them.
    fake_bios.calls.push_back({interrupt_number, *in});
    // Working on a copy leaves *in untouched until the end and lets in and out be the same object.
    bios_reg_image regs = *in;
    if (interrupt_number == 0x10 && (regs.eax >> 8 & 0xff) == 0x0e)
        fake_bios.teletype.push_back((char)regs.eax);
    if (fake_bios.bios)
        fake_bios.bios(interrupt_number, regs);
    regs.esp = 0;
    if (out)
        *out = regs;
}

void pm_far_jump(uint32_t entry, uint32_t zero_page_linear)
{
    // The jump is recorded before the halt, which leaves by longjmp. A test therefore has to make
    // this call inside fake_runs_into_halt.
    fake_bios.jumped = true;
    fake_bios.jump_entry = entry;
    fake_bios.jump_zero_page = zero_page_linear;
    arch_halt_forever();
}

uint8_t rm_arch_in8(uint16_t port)
{
    uint8_t value;
    // When the hook returns false its value is ignored and the arch fake answers.
    if (fake_bios.port_in && fake_bios.port_in(port, &value))
        return value;
    return arch_in8(port);
}

void rm_arch_out8(uint8_t value, uint16_t port)
{
    arch_out8(value, port);
    // Unlike port_in, this hook cannot claim the port: the arch fake has already logged and
    // applied the write.
    if (fake_bios.port_out)
        fake_bios.port_out(port, value);
}

void rm_arch_out16(uint16_t value, uint16_t port)
{
    arch_out16(value, port);
}

uint16_t rm_arch_read_ds()
{
    return fake_bios.ds;
}
uint16_t rm_arch_read_fs()
{
    return fake_bios.fs;
}
uint16_t rm_arch_read_gs()
{
    return fake_bios.gs;
}
void rm_arch_write_fs(uint16_t segment)
{
    fake_bios.fs = segment;
}
void rm_arch_write_gs(uint16_t segment)
{
    fake_bios.gs = segment;
}
uint32_t rm_arch_read_sp()
{
    return fake_bios.sp;
}

// Real-mode segments end at 0xffff: an access beyond is a fault, which the model reports.
static void check_segment_limit(uint32_t offset, uint32_t width)
{
    // The whole access has to fit, so a 4-byte one may start no later than 0xfffc.
    if (offset + width > 0x10000) {
        std::fprintf(stderr, "fake BIOS: segment offset 0x%x beyond the 64 KiB limit\n", offset);
        std::abort();
    }
}

uint8_t rm_arch_fs_read8(uint32_t offset)
{
    check_segment_limit(offset, 1);
    return *linear_at(fake_bios.fs, offset);
}

void rm_arch_fs_write8(uint32_t offset, uint8_t value)
{
    check_segment_limit(offset, 1);
    *linear_at(fake_bios.fs, offset) = value;
}

uint32_t rm_arch_fs_read32(uint32_t offset)
{
    check_segment_limit(offset, 4);
    uint32_t value;
    std::memcpy(&value, linear_at(fake_bios.fs, offset), 4);
    return value;
}

void rm_arch_fs_write32(uint32_t offset, uint32_t value)
{
    check_segment_limit(offset, 4);
    std::memcpy(linear_at(fake_bios.fs, offset), &value, 4);
}

uint32_t rm_arch_gs_read32(uint32_t offset)
{
    check_segment_limit(offset, 4);
    uint32_t value;
    std::memcpy(&value, linear_at(fake_bios.gs, offset), 4);
    return value;
}

void *rm_arch_segment_pointer(uint32_t offset)
{
    // Offsets from 0x10000 up are indexes into tokens: 0x10002 yields the third registered object.
    if (offset >= token_base) {
        const uint32_t index = offset - token_base;
        if (index >= fake_bios.tokens.size()) {
            std::fprintf(stderr, "fake BIOS: offset 0x%x names no object\n", offset);
            std::abort();
        }
        return const_cast<void *>(fake_bios.tokens[index]);
    }
    return &fake_bios.segment.at(offset);
}

uint32_t rm_arch_segment_offset(const void *pointer)
{
    const uint8_t *p = (const uint8_t *)pointer;
    if (p >= fake_bios.segment.data() && p < fake_bios.segment.data() + fake_bios.segment.size())
        return (uint32_t)(p - fake_bios.segment.data());
    // Reusing an existing entry gives one pointer the same offset each time. A token names one
    // exact address, so adding to it selects another object, not a later byte of the same one.
    for (size_t i = 0; i < fake_bios.tokens.size(); ++i)
        if (fake_bios.tokens[i] == pointer)
            return token_base + (uint32_t)i;
    fake_bios.tokens.push_back(pointer);
    return token_base + (uint32_t)(fake_bios.tokens.size() - 1);
}

int rm_arch_eflags_bit_toggles(uint32_t mask)
{
    const uint32_t alignment_check = 0x40000, id = 0x200000;
    uint32_t toggles = 0;
    if (fake_bios.alignment_check_toggles)
        toggles |= alignment_check;
    if (fake.has_cpuid)
        toggles |= id;
    // One toggling bit is enough: a mask of 0x240000 still gives 1 without CPUID if the
    // alignment-check bit toggles.
    return (mask & toggles) != 0;
}

void rm_arch_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    const cpuid_result r = arch_cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

uint32_t rm_arch_read_cr0()
{
    return (uint32_t)arch_read_cr0();
}
void rm_arch_write_cr0(uint32_t value)
{
    arch_write_cr0(value);
}
uint64_t rm_arch_read_msr(uint32_t msr)
{
    return arch_read_msr(msr);
}
void rm_arch_write_msr(uint32_t msr, uint64_t value)
{
    arch_write_msr(msr, value);
    // Runs after the value is stored, so the hook can change the CPUID table for the queries that
    // follow.
    if (fake_bios.msr_written)
        fake_bios.msr_written(msr, value);
}
void rm_arch_fpu_init_and_store(uint16_t *status_word, uint16_t *control_word)
{
    arch_fpu_init_and_store(status_word, control_word);
}
void rm_arch_pause()
{
    arch_pause();
}
void rm_arch_disable_interrupts()
{
    fake_bios.interrupts_enabled = false;
}
void rm_arch_load_idt(const void *pseudo_descriptor)
{
    // Six bytes are a 16-bit limit and a 32-bit base, the operand format outside 64-bit mode.
    std::memcpy(fake_bios.idt, pseudo_descriptor, 6);
}
void rm_arch_load_gdt(const void *pseudo_descriptor)
{
    std::memcpy(fake_bios.gdt, pseudo_descriptor, 6);
}
void rm_arch_far_call(uint32_t segment_offset)
{
    // Only recorded: nothing runs at the target, and control returns to the caller at once.
    fake_bios.far_calls.push_back(segment_offset);
}
void rm_arch_halt_forever()
{
    arch_halt_forever();
}
