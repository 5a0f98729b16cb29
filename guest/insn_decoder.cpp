#include "guest/insn_decoder.h"

#include "guest/opcode_tables.h"
#include "runtime/string_routines.h"

namespace {

// ud2 followed by a tag: hypervisors place these before an instruction they are asked to
// emulate. The first is tried first.
constexpr uint8_t emulation_prefixes[2][INSN_EMULATION_PREFIX_LENGTH] = {
    {0x0f, 0x0b, 'x', 'e', 'n'},
    {0x0f, 0x0b, 'k', 'v', 'm'},
};

// Compares the remaining distance with count, so no pointer beyond code_end is ever formed. The
// reads below depend on it, since take_byte makes no check of its own.
bool bytes_available(const decoded_insn *insn, unsigned count)
{
    return insn->code_end - insn->next_pos >= ptrdiff_t(count);
}

uint8_t take_byte(decoded_insn *insn)
{
    return *insn->next_pos++;
}

// Little-endian value of count bytes (1, 2 or 4), sign-extended; false when they are not
// all available.
bool take_value(decoded_insn *insn, unsigned count, int32_t *value)
{
    if (!bytes_available(insn, count))
        return false;
    // The bytes are collected unsigned, low byte first, and only then narrowed and sign-extended:
    // the single byte f0 gives -16, while the two bytes 80 00 give 128.
    uint32_t v = 0;
    for (unsigned i = 0; i < count; i++)
        v |= uint32_t(take_byte(insn)) << (8 * i);
    if (count == 1)
        *value = int8_t(v);
    else if (count == 2)
        *value = int16_t(v);
    else
        *value = int32_t(v);
    return true;
}

bool take_part(decoded_insn *insn, insn_part *part, unsigned count)
{
    if (!take_value(insn, count, &part->part_value.value))
        return false;
    part->part_bytes = uint8_t(count);
    return true;
}

// Eight bytes: the low half into immediate_part, the high half into immediate2_part.
bool take_split_qword(decoded_insn *insn)
{
    // Checking for eight bytes up front means that a short buffer leaves both halves untouched,
    // and that the two calls below cannot fail, which is why their results are not read.
    if (!bytes_available(insn, 8))
        return false;
    take_part(insn, &insn->immediate_part, 4);
    take_part(insn, &insn->immediate2_part, 4);
    return true;
}

bool has_vex(const decoded_insn *insn)
{
    // Byte 0 is c4, c5 or 62 once such a prefix was seen, so the combined value cannot be zero
    // then, even when the payload bytes are.
    return insn->vex_part.part_value.value != 0;
}

unsigned vex_pp(const decoded_insn *insn)
{
    const uint8_t *b = insn->vex_part.part_value.bytes;
    // The two-byte form carries pp in its only payload byte; the c4 and 62 forms carry it in their
    // second one.
    return b[0] == 0xc5 ? b[1] & 3 : b[2] & 3;
}

unsigned legacy_variant(const decoded_insn *insn)
{
    // Relies on decode_prefixes having moved the last legacy prefix into byte 3; without a prefix
    // that byte is 0.
    return last_prefix_index(insn->legacy_prefixes.part_value.bytes[3]);
}

uint8_t modrm_mod(const decoded_insn *insn)
{
    return insn->modrm_part.part_value.bytes[0] >> 6;
}
// A ModRM byte was read and addresses memory, so a SIB byte or displacement may follow.
bool modrm_addresses_memory(const decoded_insn *insn)
{
    return insn->modrm_part.part_bytes && modrm_mod(insn) != 3 && !(insn->attributes & OPCODE_MOD_IGNORED);
}
uint8_t modrm_rm(const decoded_insn *insn)
{
    return insn->modrm_part.part_value.bytes[0] & 7;
}

void take_emulation_prefix(decoded_insn *insn)
{
    if (!bytes_available(insn, INSN_EMULATION_PREFIX_LENGTH))
        return;
    for (const uint8_t *sequence : emulation_prefixes)
        if (boot::memcmp(insn->next_pos, sequence, INSN_EMULATION_PREFIX_LENGTH) == 0) {
            insn->emulation_prefix_length = INSN_EMULATION_PREFIX_LENGTH;
            insn->next_pos += INSN_EMULATION_PREFIX_LENGTH;
            return;
        }
}

// Up to four distinct legacy prefixes are kept, in order; a fifth distinct one is left to be
// read as the opcode. Leaves at least one byte to read, or fails with -61.
int take_legacy_prefixes(decoded_insn *insn)
{
    insn_part *legacy = &insn->legacy_prefixes;
    if (!bytes_available(insn, 1))
        return INSN_TRUNCATED;
    uint8_t *bytes = legacy->part_value.bytes;
    unsigned stored = 0;
    uint8_t last = 0;
    for (;;) {
        uint8_t b = *insn->next_pos;
        uint32_t kind = opcode_prefix_kind_of(primary_attributes(b));
        if (kind < PREFIX_KIND_OPERAND_SIZE || kind > PREFIX_KIND_ADDRESS_SIZE)
            break;
        bool repeated = false;
        for (unsigned i = 0; i < stored; i++)
            if (bytes[i] == b)
                repeated = true;
        if (!repeated) {
            if (stored == 4)
                break;
            bytes[stored++] = b;
            if (kind == PREFIX_KIND_OPERAND_SIZE)
                insn->operand_bytes ^= 6;
            if (kind == PREFIX_KIND_ADDRESS_SIZE)
                insn->address_bytes ^= insn->long_mode ? 12 : 6;
        }
        legacy->part_bytes++;
        insn->next_pos++;
        last = b;
        if (!bytes_available(insn, 1))
            return INSN_TRUNCATED;
    }
    // The last prefix decides the variant tables, so it moves to byte 3.
    if (last && bytes[3] != last) {
        if (bytes[3])
            for (unsigned i = 0; i < 4; i++)
                if (bytes[i] == last)
                    bytes[i] = bytes[3];
        bytes[3] = last;
    }
    return 0;
}

// REX or REX2, in 64-bit code only; *rex2 tells that a REX2 prefix ends the prefixes.
int take_rex(decoded_insn *insn, bool *rex2)
{
    if (!insn->long_mode)
        return 0;
    uint8_t b = *insn->next_pos;
    uint32_t kind = opcode_prefix_kind_of(primary_attributes(b));
    if (kind == PREFIX_KIND_REX) {
        insn->rex_part.part_value.value = b;
        insn->rex_part.part_bytes = 1;
        insn->next_pos++;
        if (b & 0x08)
            insn->operand_bytes = 8;
    } else if (kind == PREFIX_KIND_REX2) {
        if (!bytes_available(insn, 2))
            return INSN_TRUNCATED;
        uint8_t payload = insn->next_pos[1];
        insn->rex_part.part_value.bytes[0] = b;
        insn->rex_part.part_value.bytes[1] = payload;
        insn->rex_part.part_bytes = 2;
        insn->next_pos += 2;
        if (payload & 0x08)
            insn->operand_bytes = 8;
        *rex2 = true;
    }
    return 0;
}

// VEX, EVEX or XOP.
int take_vex(decoded_insn *insn)
{
    if (!bytes_available(insn, 1))
        return INSN_TRUNCATED;
    uint8_t b = *insn->next_pos;
    uint32_t kind = opcode_prefix_kind_of(primary_attributes(b));
    if (b == INSN_XOP_ESCAPE && bytes_available(insn, 2)) {
        // POP Ev has ModRM reg 0, so its ModRM byte never names a map of 8 or more.
        if ((insn->next_pos[1] & 0x1f) < OPCODE_XOP_FIRST_MAP)
            return 0;
        kind = PREFIX_KIND_VEX3;  // the same layout
    } else if (kind != PREFIX_KIND_VEX2 && kind != PREFIX_KIND_VEX3 && kind != PREFIX_KIND_EVEX) {
        return 0;
    }
    if (!bytes_available(insn, 2))
        return INSN_TRUNCATED;
    uint8_t b1 = insn->next_pos[1];
    // Outside 64-bit mode these bytes are LES, LDS and BOUND unless the next byte could not
    // be their ModRM memory operand.
    if (!insn->long_mode && b != INSN_XOP_ESCAPE && (b1 & 0xc0) != 0xc0)
        return 0;
    uint8_t *vex = insn->vex_part.part_value.bytes;
    vex[0] = b;
    vex[1] = b1;
    if (kind == PREFIX_KIND_EVEX) {
        if (!bytes_available(insn, 4))
            return INSN_TRUNCATED;
        vex[2] = insn->next_pos[2];
        vex[3] = insn->next_pos[3];
        insn->vex_part.part_bytes = 4;
        insn->next_pos += 4;
        if (insn->long_mode && (vex[2] & 0x80))
            insn->operand_bytes = 8;
    } else if (kind == PREFIX_KIND_VEX3) {
        if (!bytes_available(insn, 3))
            return INSN_TRUNCATED;
        vex[2] = insn->next_pos[2];
        insn->vex_part.part_bytes = 3;
        insn->next_pos += 3;
        if (insn->long_mode && (vex[2] & 0x80))
            insn->operand_bytes = 8;
    } else {
        vex[2] = b1 & 0x7f;
        insn->vex_part.part_bytes = 2;
        insn->next_pos += 2;
    }
    return 0;
}
}  // namespace

void decoder_reset(decoded_insn *insn, const uint8_t *code, int32_t length, int32_t long_mode)
{
    int32_t n = length < int32_t(INSN_MAX_LENGTH) ? length : int32_t(INSN_MAX_LENGTH);
    // A negative length is treated as an empty buffer, so the first stage reports INSN_TRUNCATED
    // instead of reading.
    if (n < 0)
        n = 0;
    boot::memset(insn, 0, sizeof(*insn));
    insn->code_start = code;
    insn->next_pos = code;
    insn->code_end = code + n;
    // Four is the starting operand size in 64-bit code too; REX.W, VEX W or a forced 64-bit
    // operand raises it to 8 later.
    insn->operand_bytes = 4;
    insn->long_mode = long_mode ? 1 : 0;
    insn->address_bytes = long_mode ? 8 : 4;
}

int decode_prefixes(decoded_insn *insn)
{
    if (insn->legacy_prefixes.part_done)
        return 0;
    take_emulation_prefix(insn);
    int result = take_legacy_prefixes(insn);
    if (result)
        return result;
    bool rex2 = false;
    result = take_rex(insn, &rex2);
    if (result)
        return result;
    insn->rex_part.part_done = 1;
    if (!rex2) {  // no VEX after REX2
        result = take_vex(insn);
        if (result)
            return result;
    }
    insn->vex_part.part_done = 1;
    insn->legacy_prefixes.part_done = 1;
    return 0;
}

int decode_opcode(decoded_insn *insn)
{
    insn_part *opcode = &insn->opcode_part;
    if (opcode->part_done)
        return 0;
    if (decode_prefixes(insn))
        return INSN_TRUNCATED;
    if (!bytes_available(insn, 1))
        return INSN_TRUNCATED;
    uint8_t op = take_byte(insn);
    opcode->part_value.bytes[0] = op;
    opcode->part_bytes = 1;

    if (has_vex(insn)) {
        const uint8_t *vex = insn->vex_part.part_value.bytes;
        bool evex = vex[0] == 0x62;
        unsigned map, pp;
        if (vex[0] == 0xc5) {
            map = 1;
            pp = vex[1] & 3;
        } else {
            map = evex ? vex[1] & 7 : vex[1] & 0x1f;
            pp = vex[2] & 3;
        }
        insn->attributes = vex[0] == INSN_XOP_ESCAPE ? xop_map_attributes(op, uint8_t(map), uint8_t(pp))
                                                     : vex_map_attributes(op, uint8_t(map), uint8_t(pp));
        // The immediates are the legacy instruction's.
        if (insn->attributes & OPCODE_LEGACY_IMMEDIATES)
            insn->attributes &= ~(OPCODE_IMMEDIATE_KIND_MASK | OPCODE_SECOND_IMM8 | OPCODE_LEGACY_IMMEDIATES);
        bool w = vex[0] != 0xc5 && (vex[2] & 0x80);
        if ((insn->attributes & OPCODE_PP_OPERAND_SIZE) && !w && pp == 1)
            insn->operand_bytes = 2;
        if (((insn->attributes & OPCODE_EVEX_REQUIRED) && !evex) ||
            (!(insn->attributes & OPCODE_VEX_ALLOWED) && !opcode_group_id(insn->attributes))) {
            insn->attributes = 0;
            return INSN_INVALID;
        }
        opcode->part_done = 1;
        return 0;
    }

    if (insn->rex_part.part_bytes == 2) {
        // REX2 names the map in its payload; no escape byte follows.
        if (insn->rex_part.part_value.bytes[1] & 0x80)
            insn->attributes = escape_attributes(op, legacy_variant(insn), 1u << OPCODE_ESCAPE_ID_SHIFT);
        else
            insn->attributes = primary_attributes(op);
        opcode->part_done = 1;
        return 0;
    }

    insn->attributes = primary_attributes(op);
    while (opcode_escape_id(insn->attributes)) {
        if (!bytes_available(insn, 1))
            return INSN_TRUNCATED;
        uint8_t next = take_byte(insn);
        opcode->part_value.bytes[opcode->part_bytes++] = next;
        insn->attributes = escape_attributes(next, legacy_variant(insn), insn->attributes);
    }
    if ((insn->attributes & (OPCODE_VEX_REQUIRED | OPCODE_EVEX_REQUIRED)) &&
        !(insn->attributes & OPCODE_LEGACY_IMMEDIATES)) {
        insn->attributes = 0;
        return INSN_INVALID;
    }
    opcode->part_done = 1;
    return 0;
}

int decode_modrm(decoded_insn *insn)
{
    insn_part *modrm = &insn->modrm_part;
    if (modrm->part_done)
        return 0;
    int result = decode_opcode(insn);
    if (result)
        return result;
    if (insn->attributes & OPCODE_HAS_MODRM) {
        if (!bytes_available(insn, 1))
            return INSN_TRUNCATED;
        uint8_t byte = take_byte(insn);
        modrm->part_value.value = byte;
        modrm->part_bytes = 1;
        if (opcode_group_id(insn->attributes)) {
            // Members of a group can differ by prefix, so the same choice made for the opcode is
            // made again here, from pp or from the last legacy prefix.
            unsigned variant = has_vex(insn) ? vex_pp(insn) : legacy_variant(insn);
            insn->attributes = group_attributes(byte, variant, insn->attributes);
            if (has_vex(insn) && !(insn->attributes & OPCODE_VEX_ALLOWED)) {
                insn->attributes = 0;
                return INSN_INVALID;
            }
        }
    }
    // Comes after the group lookup because a member can bring this flag: ff /6 is PUSH and ff /0
    // is INC. It also overrides 0x66, so 66 e8 in 64-bit code still takes a four-byte
    // displacement.
    if (insn->long_mode && (insn->attributes & OPCODE_OPERAND64))
        insn->operand_bytes = 8;
    modrm->part_done = 1;
    return 0;
}

int decode_sib(decoded_insn *insn)
{
    insn_part *sib = &insn->sib_part;
    if (sib->part_done)
        return 0;
    int result = decode_modrm(insn);
    if (result)
        return result;
    if (modrm_addresses_memory(insn) && insn->address_bytes != 2 && modrm_rm(insn) == 4) {
        if (!bytes_available(insn, 1))
            return INSN_TRUNCATED;
        sib->part_value.value = take_byte(insn);
        sib->part_bytes = 1;
    }
    sib->part_done = 1;
    return 0;
}

int decode_displacement(decoded_insn *insn)
{
    insn_part *displacement = &insn->displacement_part;
    if (displacement->part_done)
        return 0;
    if (!insn->sib_part.part_done) {
        int result = decode_sib(insn);
        if (result)
            return result;
    }
    if (modrm_addresses_memory(insn)) {
        uint8_t mod = modrm_mod(insn), rm = modrm_rm(insn);
        unsigned count = 0;
        if (mod == 1)
            count = 1;
        else if (insn->address_bytes == 2)
            count = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else if (mod == 2 || (mod == 0 && rm == 5) ||
                 (insn->sib_part.part_bytes && (insn->sib_part.part_value.bytes[0] & 7) == 5))
            count = 4;
        if (count && !take_part(insn, displacement, count))
            return INSN_TRUNCATED;
    }
    displacement->part_done = 1;
    return 0;
}

int decode_immediates(decoded_insn *insn)
{
    insn_part *immediate = &insn->immediate_part;
    insn_part *immediate2 = &insn->immediate2_part;
    if (immediate->part_done)
        return 0;
    int result = decode_displacement(insn);
    if (result)
        return result;

    uint32_t a = insn->attributes;
    if (a & OPCODE_MEMORY_OFFSET) {
        bool ok = insn->address_bytes == 8   ? take_split_qword(insn)
                  : insn->address_bytes == 2 ? take_part(insn, immediate, 2)
                                             : take_part(insn, immediate, 4);
        if (!ok)
            return INSN_TRUNCATED;
        immediate2->part_done = 1;
        immediate->part_done = 1;
        return 0;
    }

    unsigned operand = insn->operand_bytes;
    bool ok = true;
    switch (opcode_immediate_kind(a)) {
    case IMMEDIATE_NONE:
        immediate->part_done = 1;
        return 0;
    case IMMEDIATE_BYTE:
        ok = take_part(insn, immediate, 1);
        break;
    case IMMEDIATE_WORD:
        ok = take_part(insn, immediate, 2);
        break;
    case IMMEDIATE_DWORD:
        ok = take_part(insn, immediate, 4);
        break;
    case IMMEDIATE_QWORD:
        ok = take_split_qword(insn);
        break;
    case IMMEDIATE_FAR_POINTER:
        // A far pointer has a 16- or 32-bit offset; REX.W does not make one of 64 bits.
        if (operand == 8) {
            insn->attributes = 0;
            return INSN_INVALID;
        }
        ok = take_part(insn, immediate, operand) && bytes_available(insn, 2);
        if (ok) {
            take_part(insn, immediate2, 2);
            immediate2->part_value.value &= 0xffff;  // the selector is unsigned
        }
        immediate2->part_done = 1;
        break;
    case IMMEDIATE_WORD_OR_DWORD:
        if (operand == 2)
            ok = take_part(insn, immediate, 2);
        else if (operand == 4 || operand == 8)
            ok = take_part(insn, immediate, 4);
        else
            ok = false;
        break;
    case IMMEDIATE_OPERAND_SIZE:
        if (operand == 2 || operand == 4)
            ok = take_part(insn, immediate, operand);
        else if (operand == 8)
            ok = take_split_qword(insn);
        else
            ok = false;
        immediate2->part_done = 1;
        break;
    }
    if (!ok)
        return INSN_TRUNCATED;
    if ((a & OPCODE_SECOND_IMM8) && !take_part(insn, immediate2, 1))
        return INSN_TRUNCATED;
    immediate->part_done = 1;
    return 0;
}

int decode_length(decoded_insn *insn)
{
    if (insn->insn_length)
        return 0;
    int result = decode_immediates(insn);
    if (result)
        return result;
    // Counted from code_start, so prefixes are included; the 15-byte limit keeps the value within
    // a byte.
    insn->insn_length = uint8_t(insn->next_pos - insn->code_start);
    return 0;
}

int decode_instruction(decoded_insn *insn, const uint8_t *code, int32_t length, int32_t mode)
{
    decoder_reset(insn, code, length, mode == INSN_MODE_64 || mode == INSN_MODE_OWN);
    // On failure insn_length keeps the 0 that decoder_reset gave it.
    int result = decode_immediates(insn);
    if (result)
        return result;
    insn->insn_length = uint8_t(insn->next_pos - insn->code_start);
    if (!insn->opcode_part.part_done || !insn->modrm_part.part_done || !insn->sib_part.part_done ||
        !insn->displacement_part.part_done || !insn->immediate_part.part_done)
        return INSN_INVALID;
    return 0;
}

bool modrm_is_rip_relative(decoded_insn *insn)
{
    if (!insn->long_mode || decode_modrm(insn) || !insn->modrm_part.part_bytes)
        return false;
    // The mask drops the reg field and keeps mod and rm. Mod 0 with rm 5 matches, as in 05 or 0d;
    // 45, with mod 1, is relative to a register.
    return (insn->modrm_part.part_value.bytes[0] & 0xc7) == 0x05;
}
