#pragma once
// x86 instruction decoder for the #VC handler: splits one instruction of up to 15 bytes
// into its parts and records its attribute word, operand and address sizes and length.
// It decodes the encoding only; it keeps no state and reads only the opcode tables, so the
// record may live on an exception handler's stack.
//
// The decoder is a chain of stages; each runs the stages before it, records that it ran
// and returns 0 at once when asked again. Results: 0, -22 (the encoding is not valid) or
// -61 (the bytes ran out: the buffer or the 15-byte limit ended inside the instruction).

#include <stdint.h>

#include "arch/compiler.h"
#include "runtime/status.h"

constexpr int INSN_INVALID = BOOT_STATUS_INVALID;
constexpr int INSN_TRUNCATED = -61;  // ENODATA: the instruction runs past its bytes
constexpr unsigned INSN_MAX_LENGTH = 15;
constexpr unsigned INSN_EMULATION_PREFIX_LENGTH = 5;
// AMD's XOP prefix, laid out as a three-byte VEX; 0x8f is POP Ev when the map is below 8.
constexpr uint8_t INSN_XOP_ESCAPE = 0x8f;

// Decoding modes.
constexpr int32_t INSN_MODE_32 = 0;
constexpr int32_t INSN_MODE_64 = 1;
constexpr int32_t INSN_MODE_OWN = 2;  // the decoder's own mode: 64-bit code

union insn_part_value {
    int32_t value;     // displacement, immediates
    uint8_t bytes[4];  // prefixes, opcode; bytes[0] is the low byte of value
};

struct insn_part {
    insn_part_value part_value;
    uint8_t part_done;   // 1 once its stage ran, also when the part is absent
    uint8_t part_bytes;  // instruction bytes taken, 0 when absent
    uint8_t reserved[2];
};
CHECK_SIZE(insn_part, 8);

struct decoded_insn {
    // Up to four distinct legacy prefixes in order, the last one before the opcode always
    // in byte 3; part_bytes counts every prefix byte, repeats included.
    insn_part legacy_prefixes;
    insn_part rex_part;  // REX, or REX2 as 0xd5 and its payload
    // VEX, EVEX or XOP: c4 b1 b2, c5 b1 (b1 & 0x7f), 62 P0 P1 P2 or 8f b1 b2; present
    // when not 0.
    insn_part vex_part;
    insn_part opcode_part;  // 1 to 3 bytes, escapes included
    insn_part modrm_part;
    insn_part sib_part;
    insn_part displacement_part;       // sign-extended
    insn_part immediate_part;          // first immediate; low half of an 8-byte one
    insn_part immediate2_part;         // extra byte, far selector or high half
    uint32_t emulation_prefix_length;  // 5 after a forced-emulation prefix
    uint32_t attributes;               // opcode attribute word, 0 after a rejection
    uint8_t operand_bytes;
    uint8_t address_bytes;
    uint8_t insn_length;  // the emulation prefix included
    uint8_t long_mode;
    uint8_t reserved[4];
    const uint8_t *code_start;
    const uint8_t *code_end;  // code_start + min(length, 15)
    const uint8_t *next_pos;
};
CHECK_OFFSET(decoded_insn, emulation_prefix_length, 72);
CHECK_OFFSET(decoded_insn, code_start, 88);
CHECK_SIZE(decoded_insn, 112);

// Decodes one instruction from code (length bytes readable, at most 15 used) in a mode
// above; 0 when it was decoded whole, else -61 or -22. Called by the #VC handler.
int decode_instruction(decoded_insn *insn, const uint8_t *code, int32_t length, int32_t mode);

// The set-up part of decode_instruction: clears the record and sets the positions, the
// mode (long_mode non-zero: 64-bit code) and the starting sizes.
void decoder_reset(decoded_insn *insn, const uint8_t *code, int32_t length, int32_t long_mode);

// The stages in chain order; each runs those before it.
int decode_prefixes(decoded_insn *insn);
int decode_opcode(decoded_insn *insn);
int decode_modrm(decoded_insn *insn);
int decode_sib(decoded_insn *insn);
int decode_displacement(decoded_insn *insn);
int decode_immediates(decoded_insn *insn);
int decode_length(decoded_insn *insn);

// True in 64-bit code when the ModRM byte addresses memory relative to rip.
bool modrm_is_rip_relative(decoded_insn *insn);
