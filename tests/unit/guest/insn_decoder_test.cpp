#include "guest/insn_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "guest/opcode_tables.h"

namespace {

using bytes = std::vector<uint8_t>;

class InsnDecoder : public ::testing::Test {
  protected:
    // Filling before each test keeps the tests independent of their order, since the references
    // are global and another test may have cleared them.
    void SetUp() override { fill_opcode_table_refs(); }

    // Stands for the full size of the buffer. Zero and small negative numbers can't serve, because
    // lengths such as 0 and -5 are inputs under test.
    static constexpr int whole = INT32_MIN;
    // The bytes go into a member first because the record keeps pointers into them, such as
    // code_start and next_pos. Pointers into the caller's temporary vector would dangle once the
    // statement ended.
    int decode(const bytes &code, int mode, int length = whole)
    {
        buffer = code;
        return decode_instruction(&insn, buffer.data(), length == whole ? int(buffer.size()) : length, mode);
    }
    // With up to three distinct prefixes, bytes 0 to 2 hold them in order of arrival and byte 3
    // repeats the last one. A lone 0xf3 reads f3 00 00 f3.
    uint8_t legacy(unsigned i) const { return insn.legacy_prefixes.part_value.bytes[i]; }
    uint8_t opcode(unsigned i) const { return insn.opcode_part.part_value.bytes[i]; }

    bytes buffer;
    decoded_insn insn;
};

bytes with(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Lengths, sizes and results over the main shapes of an instruction.
TEST_F(InsnDecoder, Table)
{
    struct row {
        const char *what;
        int mode;
        bytes code;
        int result;
        int length;  // 0 after a failure
        int operand;
        int address;
    } rows[] = {
        {"CPUID", 1, {0x0f, 0xa2}, 0, 2, 4, 8},
        {"CPUID, 32-bit", 0, {0x0f, 0xa2}, 0, 2, 4, 4},
        {"mode 2 is 64-bit code", 2, {0x48, 0x0f, 0xa2}, 0, 3, 8, 8},
        {"other modes are 32-bit code", 7, {0x48}, 0, 1, 4, 4},
        {"IN AL, imm8", 1, {0xe4, 0x70}, 0, 2, 4, 8},
        {"IN AX, imm8", 1, {0x66, 0xe5, 0x70}, 0, 3, 2, 8},
        {"REP OUTSB", 1, {0xf3, 0x6e}, 0, 2, 4, 8},
        {"MOV r64, imm64", 1, {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 10, 8, 8},
        {"MOV r32, imm32", 1, {0xb8, 1, 2, 3, 4}, 0, 5, 4, 8},
        {"MOV r16, imm16", 0, {0x66, 0xb8, 1, 2}, 0, 4, 2, 4},
        {"0x67 in 64-bit code", 1, {0x67, 0x8b, 0x00}, 0, 3, 4, 4},
        {"0x67 twice", 1, {0x67, 0x67, 0x8b, 0x00}, 0, 4, 4, 4},
        {"0x67 in 32-bit code: 16-bit addressing", 0, {0x67, 0x8b, 0x46, 0x08}, 0, 4, 4, 2},
        {"16-bit addressing, disp16", 0, {0x67, 0x8b, 0x06, 0x34, 0x12}, 0, 5, 4, 2},
        {"16-bit addressing has no SIB", 0, {0x67, 0x8b, 0x04}, 0, 3, 4, 2},
        {"0x66 twice", 1, {0x66, 0x66, 0xb8, 1, 2}, 0, 5, 2, 8},
        {"REX.W over 0x66", 1, {0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 11, 8, 8},
        {"SIB, disp8", 1, {0x8b, 0x44, 0x24, 0x08}, 0, 4, 4, 8},
        {"SIB without base, disp32", 1, {0x8b, 0x04, 0x25, 1, 2, 3, 4}, 0, 7, 4, 8},
        {"mod 2: disp32", 1, {0x8b, 0x80, 1, 2, 3, 4}, 0, 6, 4, 8},
        {"rip-relative", 1, {0x8b, 0x05, 1, 2, 3, 4}, 0, 6, 4, 8},
        {"register operand", 1, {0x89, 0xc0}, 0, 2, 4, 8},
        {"CALL through memory takes 64 bits", 1, {0xff, 0x10}, 0, 2, 8, 8},
        {"INC through memory does not", 1, {0xff, 0x00}, 0, 2, 4, 8},
        {"TEST r/m8, imm8 (group member adds the immediate)", 1, {0xf6, 0x00, 0x12}, 0, 3, 4, 8},
        {"NOT r/m8 has none", 1, {0xf6, 0x10}, 0, 2, 4, 8},
        {"TEST r/m16, imm16", 1, {0x66, 0xf7, 0xc0, 1, 2}, 0, 5, 2, 8},
        {"ENTER", 1, {0xc8, 0x10, 0x00, 0x01}, 0, 4, 4, 8},
        {"PUSH imm8", 1, {0x6a, 0x01}, 0, 2, 8, 8},
        {"CALL rel32 with 0x66 in 64-bit code", 1, {0x66, 0xe8, 1, 2, 3, 4}, 0, 6, 8, 8},
        {"CALL rel16 in 32-bit code", 0, {0x66, 0xe8, 1, 2}, 0, 4, 2, 4},
        {"MOV AL, moffs64", 1, {0xa0, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 9, 4, 8},
        {"MOV AL, moffs32 after 0x67", 1, {0x67, 0xa0, 1, 2, 3, 4}, 0, 6, 4, 4},
        {"MOV AL, moffs16", 0, {0x67, 0xa0, 1, 2}, 0, 4, 4, 2},
        {"far CALL, 32-bit code", 0, {0x9a, 1, 2, 3, 4, 5, 6}, 0, 7, 4, 4},
        {"far CALL, 16-bit offset", 0, {0x66, 0x9a, 1, 2, 5, 6}, 0, 6, 2, 4},
        {"far pointer at operand size 8 is no encoding", 1, {0x48, 0x9a, 1, 2, 3, 4, 5, 6, 7, 8}, -22, 0, 8, 8},
        {"far JMP at operand size 8", 1, {0x48, 0xea, 1, 2, 3, 4, 5, 6}, -22, 0, 8, 8},
        {"3DNow! suffix byte", 1, {0x0f, 0x0f, 0xc1, 0xb4}, 0, 4, 4, 8},
        {"0F 38 opcode", 1, {0x66, 0x0f, 0x38, 0x00, 0xc1}, 0, 5, 2, 8},
        {"0F 3A opcode and its immediate", 1, {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}, 0, 6, 2, 8},
        {"POPCNT: the F3 variant table", 1, {0xf3, 0x0f, 0xb8, 0xc1}, 0, 4, 4, 8},
        {"CRC32 with 0x66 then F2", 1, {0x66, 0xf2, 0x0f, 0x38, 0xf1, 0xc1}, 0, 6, 2, 8},
        {"ENDBR64", 1, {0xf3, 0x0f, 0x1e, 0xfa}, 0, 4, 4, 8},
        {"an undefined opcode ends after itself", 1, {0x0f, 0x04, 0xc0}, 0, 2, 4, 8},
        {"a VEX-only opcode without VEX", 1, {0x0f, 0x38, 0xf2, 0xc1}, -22, 0, 4, 8},
        {"an EVEX-only opcode without EVEX", 1, {0xf2, 0x0f, 0x6f, 0xc1}, -22, 0, 4, 8},
        {"VEX3 with W set", 1, {0xc4, 0xe1, 0xf9, 0x7e, 0xc0}, 0, 5, 8, 8},
        {"VEX3 with W set, 32-bit code", 0, {0xc4, 0xe1, 0xf9, 0x7e, 0xc0}, 0, 5, 4, 4},
        {"VEX2", 1, {0xc5, 0xf8, 0x10, 0x00}, 0, 4, 4, 8},
        {"VEX2 vzeroupper", 1, {0xc5, 0xf8, 0x77}, 0, 3, 4, 8},
        {"LES in 32-bit code", 0, {0xc4, 0x00}, 0, 2, 4, 4},
        {"LDS in 32-bit code, SIB", 0, {0xc5, 0x04, 0x24}, 0, 3, 4, 4},
        {"VEX2 in 32-bit code", 0, {0xc5, 0xf8, 0x10, 0x00}, 0, 4, 4, 4},
        {"BOUND in 32-bit code", 0, {0x62, 0x00}, 0, 2, 4, 4},
        {"EVEX with W set", 1, {0x62, 0xf1, 0xfd, 0x48, 0x6f, 0xc0}, 0, 6, 8, 8},
        {"EVEX, 32-bit code", 0, {0x62, 0xf1, 0x7d, 0x48, 0x6f, 0x40, 0x01}, 0, 7, 4, 4},
        {"EVEX-only opcode under EVEX", 1, {0x62, 0xf1, 0x7f, 0x08, 0x6f, 0xc1}, 0, 6, 4, 8},
        {"EVEX-only opcode under VEX", 1, {0xc4, 0xe1, 0x7b, 0x6f, 0xc1}, -22, 0, 4, 8},
        {"VEX opcode without a VEX form", 1, {0xc5, 0xf8, 0xa2}, -22, 0, 4, 8},
        {"VEX map 0 does not exist", 1, {0xc4, 0xe0, 0x78, 0x10, 0xc0}, -22, 0, 4, 8},
        {"VEX group member with a VEX form", 1, {0xc5, 0xf9, 0x71, 0xd0, 0x05}, 0, 5, 4, 8},
        {"VEX group member without one", 1, {0xc5, 0xf9, 0x71, 0xc0, 0x05}, -22, 0, 4, 8},
        {"VEX-only group member, BLSR", 1, {0xc4, 0xe2, 0x78, 0xf3, 0xc9}, 0, 5, 4, 8},
        {"EVEX map 4 with pp 1: operand size 2", 1, {0x62, 0xf4, 0x7d, 0x08, 0x01, 0xc0}, 0, 6, 2, 8},
        {"EVEX map 4 group 1 with Iz at size 2", 1, {0x62, 0xf4, 0x7d, 0x08, 0x81, 0xc0, 1, 2}, 0, 8, 2, 8},
        {"EVEX map 4 with W: operand size 8", 1, {0x62, 0xf4, 0xfd, 0x08, 0x01, 0xc0}, 0, 6, 8, 8},
        {"REX2, one-byte map", 1, {0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 11, 8, 8},
        {"REX2, 0F map without escape byte", 1, {0xd5, 0x80, 0xa2}, 0, 3, 4, 8},
        {"REX2 takes no VEX after it", 1, {0xd5, 0x00, 0xc5, 0xf8}, 0, 4, 4, 8},
        {"AAD in 32-bit code", 0, {0xd5, 0x0a}, 0, 2, 4, 4},
        {"REX then opcode", 1, {0x41, 0x50}, 0, 2, 8, 8},
        // XOP: 0x8f with a map of 8 or more; map 8 has an immediate byte, 9 none, 10 four.
        {"XOP map 8, VPROTB imm8", 1, {0x8f, 0xe8, 0x78, 0xc0, 0xc1, 0x01}, 0, 6, 4, 8},
        {"XOP map 8, 32-bit code", 0, {0x8f, 0xe8, 0x78, 0xc0, 0xc1, 0x01}, 0, 6, 4, 4},
        {"XOP map 8, VPMACSDQL is4 byte", 1, {0x8f, 0xe8, 0x78, 0x97, 0xd1, 0x20}, 0, 6, 4, 8},
        {"XOP map 9, memory operand", 1, {0x8f, 0xe9, 0x78, 0xd3, 0x07}, 0, 5, 4, 8},
        {"XOP map 9, SIB and disp8", 1, {0x8f, 0xe9, 0x78, 0x90, 0x44, 0x24, 0x08}, 0, 7, 4, 8},
        {"XOP map 10, BEXTR imm32", 1, {0x8f, 0xea, 0x78, 0x10, 0x01, 2, 3, 4, 5}, 0, 9, 4, 8},
        {"XOP map 10 with W, LWPINS", 1, {0x8f, 0xea, 0xf8, 0x12, 0x04, 0x25, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 14, 8, 8},
        {"XOP with W, 32-bit code", 0, {0x8f, 0xea, 0xf8, 0x10, 0xc1, 1, 2, 3, 4}, 0, 9, 4, 4},
        {"XOP pp other than 0", 1, {0x8f, 0xe8, 0x79, 0xc0, 0xc1, 0x01}, -22, 0, 4, 8},
        {"XOP opcode that does not exist", 1, {0x8f, 0xe8, 0x78, 0x00, 0xc1}, -22, 0, 4, 8},
        {"XOP map 11 does not exist", 1, {0x8f, 0xeb, 0x78, 0x10, 0xc1}, -22, 0, 4, 8},
        {"XOP cut short", 1, {0x8f, 0xe8}, -61, 0, 4, 8},
        {"POP Ev: map field below 8", 1, {0x8f, 0x07}, 0, 2, 8, 8},
        {"POP Ev, register form", 1, {0x8f, 0xc0}, 0, 2, 8, 8},
        {"POP Ev, 32-bit code", 0, {0x8f, 0x44, 0x24, 0x08}, 0, 4, 4, 4},
        // EXTRQ and INSERTQ take two immediate bytes; the EVEX opcodes there take none.
        {"EXTRQ imm8, imm8", 1, {0x66, 0x0f, 0x78, 0xc1, 0x01, 0x02}, 0, 6, 2, 8},
        {"INSERTQ imm8, imm8", 1, {0xf2, 0x0f, 0x78, 0xc1, 0x01, 0x02}, 0, 6, 4, 8},
        {"INSERTQ, 32-bit code", 0, {0xf2, 0x0f, 0x78, 0xc1, 0x01, 0x02}, 0, 6, 4, 4},
        {"EXTRQ register form", 1, {0x66, 0x0f, 0x79, 0xc1}, 0, 4, 2, 8},
        {"EVEX VCVTTPD2UQQ has no immediate", 1, {0x62, 0xf1, 0xfd, 0x08, 0x78, 0xc1}, 0, 6, 8, 8},
        {"EVEX VCVTTSD2USI has none", 1, {0x62, 0xf1, 0x7f, 0x08, 0x78, 0xc1}, 0, 6, 4, 8},
        {"VEX 66 0F 78 does not exist", 1, {0xc4, 0xe1, 0x79, 0x78, 0xc1}, -22, 0, 4, 8},
        // MOV to and from CR, DR and TR always take the register form.
        {"MOV CR0 from rdi, mod 2", 1, {0x0f, 0x22, 0x87}, 0, 3, 8, 8},
        {"MOV from CR0, mod 1 with rm 4", 1, {0x0f, 0x20, 0x44}, 0, 3, 8, 8},
        {"MOV DR, mod 0 with rm 5", 1, {0x0f, 0x23, 0x05}, 0, 3, 8, 8},
        {"MOV from DR, mod 0 with rm 4", 1, {0x0f, 0x21, 0x04}, 0, 3, 8, 8},
        {"MOV CR, 32-bit code", 0, {0x0f, 0x22, 0x87}, 0, 3, 4, 4},
        {"MOV TR, 32-bit code", 0, {0x0f, 0x26, 0x80}, 0, 3, 4, 4},
        {"MOV from TR, 32-bit code", 0, {0x0f, 0x24, 0x45}, 0, 3, 4, 4},
        {"x87 with ModRM", 1, {0xd9, 0x45, 0xfc}, 0, 3, 4, 8},
        {"forced emulation, kvm", 1, {0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0xa2}, 0, 7, 4, 8},
        {"forced emulation, xen", 1, {0x0f, 0x0b, 'x', 'e', 'n', 0xe5, 0x70}, 0, 7, 4, 8},
        {"UD2 without a tag", 1, {0x0f, 0x0b, 'a', 'b', 'c'}, 0, 2, 4, 8},
        {"only the 0F of CPUID", 1, {0x0f}, -61, 0, 4, 8},
        {"nothing at all", 1, {}, -61, 0, 4, 8},
        {"immediate cut short", 1, {0xb8, 1, 2}, -61, 0, 4, 8},
        {"displacement cut short", 1, {0x8b, 0x80, 1, 2}, -61, 0, 4, 8},
        {"SIB missing", 1, {0x8b, 0x04}, -61, 0, 4, 8},
        {"ModRM missing", 1, {0x8b}, -61, 0, 4, 8},
        {"prefix only", 1, {0x66}, -61, 0, 2, 8},
        {"VEX3 cut short", 1, {0xc4, 0xe1}, -61, 0, 4, 8},
        {"EVEX cut short", 1, {0x62, 0xf1, 0x7d}, -61, 0, 4, 8},
        {"REX2 cut short", 1, {0xd5}, -61, 0, 4, 8},
        {"second immediate cut short", 1, {0xc8, 0x10, 0x00}, -61, 0, 4, 8},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(decode(r.code, r.mode), r.result);
        EXPECT_EQ(insn.insn_length, r.length);
        EXPECT_EQ(insn.operand_bytes, r.operand);
        EXPECT_EQ(insn.address_bytes, r.address);
    }
}

TEST_F(InsnDecoder, PartsOfTheRecord)
{
    ASSERT_EQ(decode({0x0f, 0xa2}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.opcode_part.part_bytes, 2);
    EXPECT_EQ(opcode(0), 0x0f);
    EXPECT_EQ(opcode(1), 0xa2);
    EXPECT_EQ(insn.modrm_part.part_bytes, 0);
    EXPECT_EQ(insn.modrm_part.part_done, 1);
    EXPECT_EQ(insn.attributes, 0u);
    EXPECT_EQ(insn.long_mode, 1);

    ASSERT_EQ(decode({0xe4, 0x70}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.immediate_part.part_value.value, 0x70);
    EXPECT_EQ(insn.immediate_part.part_bytes, 1);

    ASSERT_EQ(decode({0x6a, 0x80}, INSN_MODE_64), 0);  // sign-extended
    EXPECT_EQ(insn.immediate_part.part_value.value, -128);

    ASSERT_EQ(decode({0xf3, 0x6e}, INSN_MODE_64), 0);
    EXPECT_EQ(legacy(0), 0xf3);
    EXPECT_EQ(legacy(1), 0);
    EXPECT_EQ(legacy(2), 0);
    EXPECT_EQ(legacy(3), 0xf3);
    EXPECT_EQ(insn.legacy_prefixes.part_bytes, 1);

    ASSERT_EQ(decode({0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 0x88}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.immediate_part.part_value.value, 0x04030201);
    EXPECT_EQ(insn.immediate_part.part_bytes, 4);
    EXPECT_EQ(uint32_t(insn.immediate2_part.part_value.value), 0x88070605u);
    EXPECT_EQ(insn.immediate2_part.part_bytes, 4);
    EXPECT_EQ(insn.immediate2_part.part_done, 1);
    EXPECT_EQ(insn.rex_part.part_value.value, 0x48);

    ASSERT_EQ(decode({0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0xa2}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.emulation_prefix_length, 5u);
    EXPECT_EQ(opcode(0), 0x0f);
    EXPECT_EQ(opcode(1), 0xa2);

    ASSERT_EQ(decode({0xc8, 0x10, 0x00, 0x01}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.immediate_part.part_bytes, 2);
    EXPECT_EQ(insn.immediate_part.part_value.value, 0x10);
    EXPECT_EQ(insn.immediate2_part.part_bytes, 1);
    EXPECT_EQ(insn.immediate2_part.part_value.value, 1);

    ASSERT_EQ(decode({0x66, 0x9a, 0x34, 0x12, 0xff, 0xff}, INSN_MODE_32), 0);
    EXPECT_EQ(insn.immediate_part.part_value.value, 0x1234);
    EXPECT_EQ(insn.immediate2_part.part_value.value, 0xffff);  // selector zero-extended
    EXPECT_EQ(insn.immediate2_part.part_bytes, 2);

    ASSERT_EQ(decode({0x8b, 0x44, 0x24, 0xf8}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.modrm_part.part_value.value, 0x44);
    EXPECT_EQ(insn.sib_part.part_value.value, 0x24);
    EXPECT_EQ(insn.displacement_part.part_value.value, -8);
    EXPECT_EQ(insn.displacement_part.part_bytes, 1);

    // Two-byte VEX: byte 2 is the third byte a three-byte VEX would have with W clear.
    ASSERT_EQ(decode({0xc5, 0xf9, 0x6f, 0xc1}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.vex_part.part_value.bytes[0], 0xc5);
    EXPECT_EQ(insn.vex_part.part_value.bytes[1], 0xf9);
    EXPECT_EQ(insn.vex_part.part_value.bytes[2], 0x79);
    EXPECT_EQ(insn.vex_part.part_bytes, 2);

    ASSERT_EQ(decode({0x62, 0xf1, 0x7d, 0x48, 0x6f, 0xc0}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.vex_part.part_bytes, 4);
    EXPECT_EQ(insn.vex_part.part_value.bytes[3], 0x48);

    // XOP: the prefix as a three-byte VEX's, the map in byte 1.
    ASSERT_EQ(decode({0x8f, 0xea, 0x78, 0x10, 0xc1, 0x78, 0x56, 0x34, 0x12}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.vex_part.part_value.bytes[0], 0x8f);
    EXPECT_EQ(insn.vex_part.part_value.bytes[1], 0xea);
    EXPECT_EQ(insn.vex_part.part_value.bytes[2], 0x78);
    EXPECT_EQ(insn.vex_part.part_bytes, 3);
    EXPECT_EQ(insn.opcode_part.part_bytes, 1);
    EXPECT_EQ(opcode(0), 0x10);
    EXPECT_EQ(insn.modrm_part.part_value.value, 0xc1);
    EXPECT_EQ(insn.immediate_part.part_value.value, 0x12345678);
    EXPECT_EQ(insn.immediate_part.part_bytes, 4);

    // EXTRQ: both immediates; the ModRM is a register (mod 3).
    ASSERT_EQ(decode({0x66, 0x0f, 0x78, 0xc1, 0x04, 0x08}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.immediate_part.part_value.value, 4);
    EXPECT_EQ(insn.immediate2_part.part_value.value, 8);
    EXPECT_EQ(insn.immediate2_part.part_bytes, 1);

    // MOV CR: the ModRM byte is kept as read, with neither SIB nor displacement.
    ASSERT_EQ(decode({0x0f, 0x22, 0x84, 0x24, 0x08}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.modrm_part.part_value.value, 0x84);
    EXPECT_EQ(insn.sib_part.part_bytes, 0);
    EXPECT_EQ(insn.displacement_part.part_bytes, 0);
    EXPECT_EQ(insn.insn_length, 3);

    ASSERT_EQ(decode({0xd5, 0x88, 0xaf, 0xc1}, INSN_MODE_64), 0);  // IMUL with REX2
    EXPECT_EQ(insn.rex_part.part_bytes, 2);
    EXPECT_EQ(insn.rex_part.part_value.bytes[0], 0xd5);
    EXPECT_EQ(insn.rex_part.part_value.bytes[1], 0x88);
    EXPECT_EQ(insn.operand_bytes, 8);
    EXPECT_EQ(insn.insn_length, 4);
}

TEST_F(InsnDecoder, LastPrefixMovesToByteThree)
{
    struct row {
        bytes prefixes;
        uint8_t want[4];
        // Counts bytes of code, repeats included, and not distinct prefixes. The last row fills
        // four slots with 66 67 f0 2e, and the second 67 makes the count 5.
        unsigned consumed;
    } rows[] = {
        {{0x66, 0xf3}, {0x66, 0xf3, 0, 0xf3}, 2},
        {{0xf3, 0x66}, {0xf3, 0x66, 0, 0x66}, 2},
        {{0x66, 0xf2, 0x66}, {0x66, 0xf2, 0, 0x66}, 3},
        {{0x66, 0x67, 0xf0, 0x2e}, {0x66, 0x67, 0xf0, 0x2e}, 4},
        // A repeat of an earlier prefix as the last one swaps places with byte 3.
        {{0x66, 0x67, 0xf0, 0x2e, 0x67}, {0x66, 0x2e, 0xf0, 0x67}, 5},
    };
    for (const row &r : rows) {
        ASSERT_EQ(decode(with(r.prefixes, {0x90}), INSN_MODE_64), 0);
        for (unsigned i = 0; i < 4; i++)
            EXPECT_EQ(legacy(i), r.want[i]) << "byte " << i;
        EXPECT_EQ(insn.legacy_prefixes.part_bytes, r.consumed);
        EXPECT_EQ(insn.insn_length, r.consumed + 1);
    }
}

TEST_F(InsnDecoder, FifthDistinctPrefixIsTheOpcode)
{
    // Four prefixes are kept; 0x3e is then read as an opcode whose attribute has no ModRM
    // and no immediate, so the instruction ends there.
    ASSERT_EQ(decode({0x66, 0x67, 0xf0, 0x2e, 0x3e, 0x8b, 0x00}, INSN_MODE_64), 0);
    EXPECT_EQ(insn.legacy_prefixes.part_bytes, 4);
    EXPECT_EQ(opcode(0), 0x3e);
    EXPECT_EQ(insn.attributes, primary_attributes(0x3e));
    EXPECT_EQ(insn.insn_length, 5);
}

// In the case with length 100, 14 prefixes and b8 use up the 15 bytes. The immediate then lies
// beyond the limit, although its first two bytes are in the buffer.
TEST_F(InsnDecoder, FifteenByteLimit)
{
    // Repeats of one prefix take a single slot, so the byte limit stops this run and not the limit
    // of four distinct prefixes. After 14 of them the opcode is byte 15 and still fits.
    bytes sixteen(16, 0x66);
    EXPECT_EQ(decode(with(sixteen, {0x90}), INSN_MODE_64), -61);
    bytes fourteen(14, 0x66);
    EXPECT_EQ(decode(with(fourteen, {0x90}), INSN_MODE_64), 0);
    EXPECT_EQ(insn.insn_length, 15);
    // The limit counts whatever length the caller offers.
    EXPECT_EQ(decode(with(bytes(14, 0x66), {0xb8, 1, 2}), INSN_MODE_64, 100), -61);
    // A length shorter than the bytes cuts the instruction.
    EXPECT_EQ(decode({0x0f, 0xa2}, INSN_MODE_64, 1), -61);
    EXPECT_EQ(decode({0x0f, 0xa2}, INSN_MODE_64, 0), -61);
    EXPECT_EQ(decode({0x0f, 0xa2}, INSN_MODE_64, -5), -61);
    // A negative length counts as empty, so code_end does not land in front of code_start.
    EXPECT_EQ(insn.code_end, insn.code_start);
}

// Operand size 2 asks for a 16-bit immediate, but one byte is left. Finished stages keep their
// results, and part_done tells where decoding stopped.
TEST_F(InsnDecoder, TruncationKeepsWhatWasDecoded)
{
    ASSERT_EQ(decode({0x66, 0xb8, 1}, INSN_MODE_64), -61);
    EXPECT_EQ(insn.legacy_prefixes.part_done, 1);
    EXPECT_EQ(insn.opcode_part.part_done, 1);
    EXPECT_EQ(opcode(0), 0xb8);
    EXPECT_EQ(insn.modrm_part.part_done, 1);
    EXPECT_EQ(insn.immediate_part.part_done, 0);
    EXPECT_EQ(insn.operand_bytes, 2);
}

TEST_F(InsnDecoder, RejectionClearsTheAttributes)
{
    EXPECT_EQ(decode({0x48, 0x9a, 1, 2, 3, 4, 5, 6}, INSN_MODE_64), -22);
    EXPECT_EQ(insn.attributes, 0u);
    EXPECT_EQ(decode({0x8f, 0xe8, 0x78, 0x00, 0xc1}, INSN_MODE_64), -22);
    EXPECT_EQ(insn.attributes, 0u);
    EXPECT_EQ(decode({0xc5, 0xf8, 0xa2}, INSN_MODE_64), -22);
    EXPECT_EQ(insn.attributes, 0u);
    EXPECT_EQ(decode({0xc5, 0xf9, 0x71, 0xc0, 0x05}, INSN_MODE_64), -22);
    EXPECT_EQ(insn.attributes, 0u);
    EXPECT_EQ(decode({0x0f, 0x38, 0xf2, 0xc1}, INSN_MODE_64), -22);
    EXPECT_EQ(insn.attributes, 0u);
}

TEST_F(InsnDecoder, StagesRunOnceAndOnDemand)
{
    buffer = {0x66, 0x8b, 0x44, 0x24, 0x08};
    decoder_reset(&insn, buffer.data(), int(buffer.size()), 1);
    // These are the defaults of the mode. The 0x66 in the buffer is still unread, and the size
    // becomes 2 once the stages have run.
    EXPECT_EQ(insn.operand_bytes, 4);
    EXPECT_EQ(insn.address_bytes, 8);
    // Asking for the SIB stage runs the ones before it and nothing after it.
    ASSERT_EQ(decode_sib(&insn), 0);
    EXPECT_EQ(insn.sib_part.part_value.value, 0x24);
    EXPECT_EQ(insn.displacement_part.part_done, 0);
    EXPECT_EQ(insn.next_pos, buffer.data() + 4);
    ASSERT_EQ(decode_length(&insn), 0);
    EXPECT_EQ(insn.insn_length, 5);
    EXPECT_EQ(insn.operand_bytes, 2);
    // A second request changes nothing.
    decoded_insn copy = insn;
    // Requests an early stage, a late one and the whole again. The comparison of the full record
    // includes next_pos, which would move if a finished stage consumed its bytes a second time.
    EXPECT_EQ(decode_prefixes(&insn), 0);
    EXPECT_EQ(decode_immediates(&insn), 0);
    EXPECT_EQ(decode_length(&insn), 0);
    EXPECT_EQ(memcmp(&copy, &insn, sizeof(insn)), 0);

    decoder_reset(&insn, buffer.data(), 100, 0);
    EXPECT_EQ(insn.code_end, buffer.data() + 15);
    EXPECT_EQ(insn.address_bytes, 4);
    EXPECT_EQ(insn.long_mode, 0);
}

// The form is mod 0 with rm 5 in 64-bit code. ModRM 0x05 has it, while 0x45 has mod 1 and means a
// base register plus displacement. In 32-bit code 0x05 is a plain 32-bit address.
TEST_F(InsnDecoder, RipRelative)
{
    ASSERT_EQ(decode({0x8b, 0x05, 1, 2, 3, 4}, INSN_MODE_64), 0);
    EXPECT_TRUE(modrm_is_rip_relative(&insn));
    ASSERT_EQ(decode({0x8b, 0x05, 1, 2, 3, 4}, INSN_MODE_32), 0);
    EXPECT_FALSE(modrm_is_rip_relative(&insn));
    ASSERT_EQ(decode({0x8b, 0x45, 1}, INSN_MODE_64), 0);
    EXPECT_FALSE(modrm_is_rip_relative(&insn));
    ASSERT_EQ(decode({0x0f, 0xa2}, INSN_MODE_64), 0);
    EXPECT_FALSE(modrm_is_rip_relative(&insn));
    // The ModRM stage runs on request; when it fails the answer is no.
    buffer = {0x8b};
    decoder_reset(&insn, buffer.data(), 1, 1);
    EXPECT_FALSE(modrm_is_rip_relative(&insn));
    buffer = {0x8b, 0x3d};
    // 0x3d differs from 0x05 in the reg field, which plays no part. The displacement is absent,
    // but the answer needs nothing after ModRM.
    decoder_reset(&insn, buffer.data(), 2, 1);
    EXPECT_TRUE(modrm_is_rip_relative(&insn));
}

// Before the references are filled every escape gives attribute 0 and VEX fails.
TEST(InsnDecoderUnfilled, EscapesAndVexBeforeTheReferences)
{
    memset(escape_table_refs, 0, sizeof(escape_table_refs));
    memset(vex_map_table_refs, 0, sizeof(vex_map_table_refs));
    memset(group_table_refs, 0, sizeof(group_table_refs));
    memset(xop_map_table_refs, 0, sizeof(xop_map_table_refs));
    decoded_insn insn;
    const uint8_t movups[] = {0x0f, 0x10, 0x00};
    EXPECT_EQ(decode_instruction(&insn, movups, 3, 1), 0);
    EXPECT_EQ(insn.insn_length, 2);
    const uint8_t vex[] = {0xc5, 0xf8, 0x10, 0x00};
    EXPECT_EQ(decode_instruction(&insn, vex, 4, 1), -22);
    const uint8_t xop[] = {0x8f, 0xe8, 0x78, 0xc0, 0xc1, 0x01};
    EXPECT_EQ(decode_instruction(&insn, xop, 6, 1), -22);
    const uint8_t test_imm[] = {0xf6, 0x00, 0x12};  // the member's immediate is unknown
    EXPECT_EQ(decode_instruction(&insn, test_imm, 3, 1), 0);
    EXPECT_EQ(insn.insn_length, 2);
    const uint8_t in_imm[] = {0xe4, 0x70};  // the one-byte table needs no reference
    EXPECT_EQ(decode_instruction(&insn, in_imm, 2, 1), 0);
    EXPECT_EQ(insn.insn_length, 2);
    fill_opcode_table_refs();
}

}  // namespace
