#pragma once
// A host model of the machine the real-mode setup runs on, behind bios_setup/rm_arch.h:
// the setup segment, linear memory below 1 MiB with its 1 MiB wrap while A20 is closed,
// a BIOS the test writes (one handler over the register image), and the ports, CPUID,
// MSRs and halts of the arch fake (tests/fakes/arch_fake.h).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bios_setup/bios_call.h"
#include "tests/fakes/arch_fake.h"

struct fake_bios_call {
    uint8_t interrupt_number;
    bios_reg_image in;
};

struct fake_bios_machine {
    uint16_t ds = 0x1000, fs = 0, gs = 0;
    uint32_t sp = 0xfff0;
    std::vector<uint8_t> segment;  // the setup segment: 64 KiB
    std::vector<uint8_t> linear;   // linear memory up to 1 MiB + 64 KiB
    bool a20_open = true;

    // The BIOS: gets each call's registers to change; calls are recorded.
    std::function<void(uint8_t interrupt_number, bios_reg_image &regs)> bios;
    std::vector<fake_bios_call> calls;
    std::string teletype;  // what INT 10h AH = 0x0e wrote

    // Ports the test models itself (return true when handled); the rest go to the arch fake.
    std::function<bool(uint16_t port, uint8_t *value)> port_in;
    std::function<void(uint16_t port, uint8_t value)> port_out;

    // Called after each MSR write (a processor whose CPUID answers change with an MSR).
    std::function<void(uint32_t msr, uint64_t value)> msr_written;

    bool alignment_check_toggles = true;  // EFLAGS.AC: not on a 386
    bool interrupts_enabled = true;
    std::vector<uint32_t> far_calls;
    uint8_t idt[6] = {}, gdt[6] = {};
    bool jumped = false;
    uint32_t jump_entry = 0, jump_zero_page = 0;

    std::vector<const void *> tokens;  // offsets of host objects outside the segment
};

extern fake_bios_machine fake_bios;

// Resets the arch fake and this one; the BIOS answers nothing (every call keeps its carry).
void fake_bios_reset();
// Memory a BIOS call addresses as segment:offset (the setup segment or linear memory).
void *fake_bios_pointer(uint16_t segment, uint32_t offset);
// The calls made with one interrupt number and AH (or AX when `match_ax`).
std::vector<fake_bios_call> fake_bios_calls_of(uint8_t interrupt_number, uint16_t function, bool match_ax);
// Places a NUL-terminated text in linear memory.
void fake_bios_put_linear(uint32_t address, const std::string &text);
