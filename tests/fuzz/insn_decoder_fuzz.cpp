// Fuzzes decode_instruction in 32-bit and 64-bit mode for bounds and consistency.
//
// Input: byte 0 chooses the mode (bit 0) and the length offered (bits 1-5, 0-31, so lengths
// beyond the 15-byte limit and beyond the bytes given occur too; the buffer behind the
// code is as long as that length); the rest is the code.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest/insn_decoder.h"
#include "guest/opcode_tables.h"
#include "tests/fuzz/fuzz_check.h"

extern const char fuzz_target_name[] = "insn decoder fuzz";

namespace {

unsigned part_bytes(const decoded_insn &d)
{
    return d.legacy_prefixes.part_bytes + d.rex_part.part_bytes + d.vex_part.part_bytes + d.opcode_part.part_bytes +
           d.modrm_part.part_bytes + d.sib_part.part_bytes + d.displacement_part.part_bytes +
           d.immediate_part.part_bytes + d.immediate2_part.part_bytes + d.emulation_prefix_length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool filled = false;
    if (!filled) {
        fill_opcode_table_refs();
        filled = true;
    }
    if (size < 1)
        return 0;
    int mode = data[0] & 1;
    int32_t length = (data[0] >> 1) & 31;
    // Exactly length bytes, so that ASan catches any read past what was offered.
    std::vector<uint8_t> code(data + 1, data + size);
    code.resize(size_t(length));

    decoded_insn insn;
    int result = decode_instruction(&insn, code.data(), length, mode);
    check(result == 0 || result == INSN_INVALID || result == INSN_TRUNCATED, "unknown result");
    check(insn.code_end - insn.code_start == (length < 15 ? length : 15), "code_end");
    check(insn.next_pos >= insn.code_start && insn.next_pos <= insn.code_end, "next_pos out of range");
    check(insn.long_mode == mode, "long_mode");
    check(insn.operand_bytes == 2 || insn.operand_bytes == 4 || insn.operand_bytes == 8, "operand size");
    check(insn.address_bytes == 2 || insn.address_bytes == 4 || insn.address_bytes == 8, "address size");
    check(mode || (insn.address_bytes != 8 && insn.rex_part.part_bytes == 0), "64-bit parts in 32-bit code");
    // Running out inside the prefixes leaves them as read so far.
    check(!insn.legacy_prefixes.part_done || insn.legacy_prefixes.part_value.bytes[3] != 0 ||
              insn.legacy_prefixes.part_bytes == 0,
          "last prefix not in byte 3");
    if (result == INSN_INVALID)
        check(insn.attributes == 0, "rejected opcode keeps attributes");
    if (result != 0)
        return 0;

    check(insn.insn_length >= 1 && insn.insn_length <= 15, "length");
    check(insn.insn_length == insn.next_pos - insn.code_start, "length and position");
    check(insn.insn_length == part_bytes(insn), "parts do not add up to the length");

    // A second request of any stage changes nothing.
    decoded_insn again = insn;
    check(decode_prefixes(&again) == 0 && decode_immediates(&again) == 0 && decode_length(&again) == 0,
          "repeated stage failed");
    check(memcmp(&again, &insn, sizeof(insn)) == 0, "repeated stage changed the record");
    modrm_is_rip_relative(&again);

    // Exactly the instruction's bytes decode the same; one byte fewer runs out (the
    // forced-emulation prefix is only recognised whole, so without it).
    decoded_insn exact;
    check(decode_instruction(&exact, code.data(), insn.insn_length, mode) == 0, "exact length fails");
    check(exact.insn_length == insn.insn_length, "exact length differs");
    if (insn.emulation_prefix_length == 0) {
        decoded_insn shorter;
        check(decode_instruction(&shorter, code.data(), insn.insn_length - 1, mode) == INSN_TRUNCATED,
              "a shorter buffer does not run out");
    }
    return 0;
}
