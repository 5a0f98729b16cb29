#include "guest/opcode_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>

namespace {

// The references are filled once in the image; the tests fill or clear them as they need.
class OpcodeTables : public ::testing::Test {
  protected:
    void SetUp() override { fill_opcode_table_refs(); }
};

class OpcodeTablesEmpty : public ::testing::Test {
  protected:
    void SetUp() override
    {
        memset(escape_table_refs, 0, sizeof(escape_table_refs));
        memset(vex_map_table_refs, 0, sizeof(vex_map_table_refs));
        memset(group_table_refs, 0, sizeof(group_table_refs));
        memset(xop_map_table_refs, 0, sizeof(xop_map_table_refs));
    }
};

TEST(OpcodeTablesLayout, AttributeWordBits)
{
    // 0x81 of map 4: pp_operand_size, evex_required, vex_allowed, has_modrm, Iz, group 1.
    uint32_t a = 0x250e080;
    // The word splits into 0x80 for group 1, 0x6000 for the immediate kind, 0x8000 for ModRM and
    // three high bits for the flags checked below.
    EXPECT_EQ(opcode_group_id(a), 1u);
    EXPECT_EQ(opcode_immediate_kind(a), IMMEDIATE_WORD_OR_DWORD);
    EXPECT_TRUE(a & OPCODE_HAS_MODRM);
    EXPECT_TRUE(a & OPCODE_VEX_ALLOWED);
    EXPECT_TRUE(a & OPCODE_EVEX_REQUIRED);
    EXPECT_TRUE(a & OPCODE_PP_OPERAND_SIZE);
    EXPECT_FALSE(a & OPCODE_VEX_REQUIRED);
    EXPECT_EQ(opcode_escape_id(0x60), 3u);
    EXPECT_EQ(opcode_prefix_kind_of(0x800f), PREFIX_KIND_EVEX);
}

// The entries the opcode maps make easiest to check by eye.
TEST_F(OpcodeTables, TellingEntries)
{
    struct row {
        int map;  // 0 the one-byte table, 1 the 0F table without prefix, 4 map 4
        uint8_t op;
        uint32_t want;
    } rows[] = {
        {0, 0x00, 0x8000},    {0, 0x03, 0x8000},   {0, 0x04, 0x1000},   {0, 0x05, 0x6000},   {0, 0x0f, 0x20},
        {0, 0x40, 0xc},       {0, 0x4f, 0xc},      {0, 0x50, 0x10000},  {0, 0x5f, 0x10000},  {0, 0x62, 0x800f},
        {0, 0x66, 0x1},       {0, 0x67, 0xb},      {0, 0x68, 0x6000},   {0, 0x69, 0xe000},   {0, 0x6a, 0x11000},
        {0, 0x70, 0x801000},  {0, 0x7f, 0x801000}, {0, 0x80, 0x9080},   {0, 0x81, 0xe080},   {0, 0x8f, 0x18100},
        {0, 0x9a, 0x5000},    {0, 0xa0, 0x840000}, {0, 0xa3, 0x840000}, {0, 0xb8, 0x7000},   {0, 0xbf, 0x7000},
        {0, 0xc2, 0x12000},   {0, 0xc4, 0x800e},   {0, 0xc5, 0x800d},   {0, 0xc6, 0x9200},   {0, 0xc7, 0xe280},
        {0, 0xc8, 0x22000},   {0, 0xd5, 0x1010},   {0, 0xe8, 0x816000}, {0, 0xe9, 0x816000}, {0, 0xea, 0x805000},
        {0, 0xeb, 0x811000},  {0, 0xec, 0x800000}, {0, 0xef, 0x800000}, {0, 0xf0, 0x4},      {0, 0xf2, 0x3},
        {0, 0xf3, 0x2},       {0, 0xf6, 0x8300},   {0, 0xf7, 0x8380},   {0, 0xfe, 0x8400},   {0, 0xff, 0x8480},
        {1, 0x01, 0x8580},    {1, 0x0f, 0x9000},   {1, 0x10, 0x188000}, {1, 0x17, 0x188000}, {1, 0x38, 0x40},
        {1, 0x3a, 0x60},      {1, 0x77, 0x100000}, {1, 0x80, 0x816000}, {1, 0x8f, 0x816000}, {1, 0xa2, 0},
        {4, 0x81, 0x250e080},
    };
    for (const row &r : rows) {
        uint32_t got = r.map == 0   ? primary_attributes(r.op)
                       : r.map == 1 ? opcode_table_entry(escape_table_refs[1][0], r.op)
                                    : opcode_table_entry(vex_map_table_refs[r.map][0], r.op);
        EXPECT_EQ(got, r.want) << "map " << r.map << " opcode " << std::hex << unsigned(r.op);
    }
    // Group 9 (0xff) and group 6 (0xf6) members by reg.
    const uint32_t group9[8] = {0x8000, 0x8000, 0x18000, 0x8000, 0x18000, 0x8000, 0x18000, 0};
    const uint32_t group6[8] = {0x9000, 0x9000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000};
    for (unsigned reg = 0; reg < 8; reg++) {
        EXPECT_EQ(opcode_group_entry(group_table_refs[9][0], reg), group9[reg]) << "reg " << reg;
        EXPECT_EQ(opcode_group_entry(group_table_refs[6][0], reg), group6[reg]) << "reg " << reg;
    }
}

TEST_F(OpcodeTables, Lookups)
{
    EXPECT_EQ(escape_attributes(0xa2, 0, 0x20), 0u);     // CPUID
    EXPECT_EQ(escape_attributes(0x38, 0, 0x20), 0x40u);  // escape to 0F 38
    EXPECT_EQ(escape_attributes(0x10, 0, 0x20), 0x188000u);
    EXPECT_EQ(escape_attributes(0x10, 1, 0x20), opcode_table_entry(escape_table_refs[1][1], 0x10));
    EXPECT_EQ(escape_attributes(0x10, 1, 0x20), OPCODE_HAS_MODRM | OPCODE_VEX_ALLOWED);
    // CPUID has no variants: a prefix does not change its entry.
    EXPECT_EQ(escape_attributes(0xa2, 3, 0x20), 0u);
    EXPECT_EQ(escape_attributes(0x10, 4, 0x20), 0u);  // variant index outside the tables

    EXPECT_EQ(group_attributes(0x10, 0, 0x8480), 0x18000u);  // 0xff /2: group-free + operand64
    EXPECT_EQ(group_attributes(0xc0, 0, 0x9080), 0x9000u);   // group 1 has no member table
    // Group 15 has no 0x66 table: a member with variants then gives the group-free word.
    EXPECT_EQ(group_attributes(0x08, 1, 0x8780), 0x8000u);
    // 0F AE /2 with 0xf3 is WRFSBASE, without prefix LDMXCSR with its VEX form.
    EXPECT_EQ(group_attributes(0x10, 0, 0x8a80) & OPCODE_VEX_ALLOWED, OPCODE_VEX_ALLOWED);
    EXPECT_EQ(group_attributes(0x10, 2, 0x8a80) & OPCODE_VEX_ALLOWED, 0u);

    EXPECT_EQ(vex_map_attributes(0x10, 0, 0), 0u);
    EXPECT_EQ(vex_map_attributes(0x10, 8, 0), 0u);
    EXPECT_EQ(vex_map_attributes(0x10, 32, 0), 0u);
    EXPECT_EQ(vex_map_attributes(0x10, 1, 4), 0u);
    EXPECT_EQ(vex_map_attributes(0xf8, 7, 1), 0u);  // map 7 has no 0x66 table
    EXPECT_NE(vex_map_attributes(0xf8, 7, 3), 0u);
    // Maps 1-3 are the escape tables; pp selects the variant even without has_variants.
    EXPECT_EQ(vex_map_attributes(0x10, 1, 2), opcode_table_entry(escape_table_refs[1][2], 0x10));
    EXPECT_EQ(vex_map_attributes(0xa2, 1, 1), 0u);
    // A group opcode is not looked up again by pp.
    EXPECT_EQ(vex_map_attributes(0x71, 1, 1), opcode_table_entry(escape_table_refs[1][0], 0x71));

    // XOP: maps 8, 9 and 10 without prefix variants.
    EXPECT_EQ(xop_map_attributes(0xc0, 8, 0), OPCODE_HAS_MODRM | IMMEDIATE_BYTE << OPCODE_IMMEDIATE_KIND_SHIFT |
                                                  OPCODE_VEX_ALLOWED | OPCODE_VEX_REQUIRED);
    EXPECT_EQ(xop_map_attributes(0xd3, 9, 0), OPCODE_HAS_MODRM | OPCODE_VEX_ALLOWED | OPCODE_VEX_REQUIRED);
    EXPECT_EQ(xop_map_attributes(0x10, 10, 0), OPCODE_HAS_MODRM | IMMEDIATE_DWORD << OPCODE_IMMEDIATE_KIND_SHIFT |
                                                   OPCODE_VEX_ALLOWED | OPCODE_VEX_REQUIRED);
    EXPECT_EQ(xop_map_attributes(0xc0, 8, 1), 0u);
    EXPECT_EQ(xop_map_attributes(0x10, 7, 0), 0u);
    EXPECT_EQ(xop_map_attributes(0x10, 11, 0), 0u);
    EXPECT_EQ(xop_map_attributes(0x00, 8, 0), 0u);
    EXPECT_EQ(vex_map_attributes(0xc0, 8, 0), 0u);  // XOP maps are no VEX maps

    // EXTRQ and INSERTQ: two immediate bytes for the legacy instruction.
    for (unsigned variant : {1u, 3u}) {
        uint32_t a = escape_attributes(0x78, variant, 0x20);
        EXPECT_EQ(opcode_immediate_kind(a), IMMEDIATE_BYTE);
        EXPECT_TRUE(a & OPCODE_SECOND_IMM8);
        EXPECT_TRUE(a & OPCODE_LEGACY_IMMEDIATES);
        EXPECT_TRUE(a & OPCODE_EVEX_REQUIRED);
    }
    // MOV with control, debug and test registers: the register form whatever mod says.
    for (uint8_t op : {0x20, 0x21, 0x22, 0x23, 0x24, 0x26})
        EXPECT_TRUE(escape_attributes(op, 0, 0x20) & OPCODE_MOD_IGNORED) << std::hex << unsigned(op);
    EXPECT_FALSE(escape_attributes(0x25, 0, 0x20) & OPCODE_MOD_IGNORED);
    EXPECT_FALSE(escape_attributes(0x00, 0, 0x20) & OPCODE_MOD_IGNORED);

    EXPECT_EQ(last_prefix_index(0x66), 1u);
    EXPECT_EQ(last_prefix_index(0xf3), 2u);
    EXPECT_EQ(last_prefix_index(0xf2), 3u);
    EXPECT_EQ(last_prefix_index(0xf0), 0u);
    EXPECT_EQ(last_prefix_index(0x2e), 0u);
    EXPECT_EQ(last_prefix_index(0), 0u);
}

TEST_F(OpcodeTables, ReferencesAsListed)
{
    std::set<std::pair<unsigned, unsigned>> escapes, maps, groups;
    for (unsigned e = 0; e < OPCODE_ESCAPE_IDS; e++)
        for (unsigned v = 0; v < OPCODE_VARIANTS; v++)
            if (escape_table_refs[e][v])
                escapes.insert({e, v});
    for (unsigned m = 0; m < OPCODE_VEX_MAPS; m++)
        for (unsigned v = 0; v < OPCODE_VARIANTS; v++)
            if (vex_map_table_refs[m][v])
                maps.insert({m, v});
    for (unsigned g = 0; g < OPCODE_GROUP_IDS; g++)
        for (unsigned v = 0; v < OPCODE_VARIANTS; v++)
            if (group_table_refs[g][v])
                groups.insert({g, v});

    std::set<std::pair<unsigned, unsigned>> want_escapes, want_maps, want_groups;
    for (unsigned e = 1; e <= 3; e++)
        for (unsigned v = 0; v < 4; v++) {
            want_escapes.insert({e, v});
            EXPECT_EQ(vex_map_table_refs[e][v], escape_table_refs[e][v]);
        }
    for (unsigned m = 1; m <= 6; m++)
        for (unsigned v = 0; v < 4; v++)
            want_maps.insert({m, v});
    want_maps.insert({{7, 0}, {7, 2}, {7, 3}});
    for (unsigned g : {4, 5, 6, 7, 8, 9, 13, 14, 27})
        want_groups.insert({g, 0});
    want_groups.insert({{10, 0}, {10, 3}, {11, 0}, {11, 2}, {15, 0}, {15, 2}});
    for (unsigned g : {16, 17, 18, 25, 26})
        want_groups.insert({{g, 0}, {g, 1}});
    for (unsigned v = 0; v < 4; v++)
        want_groups.insert({21, v});
    want_groups.insert({{24, 0}, {24, 1}, {24, 2}});
    EXPECT_EQ(escapes, want_escapes);
    EXPECT_EQ(maps, want_maps);
    EXPECT_EQ(groups, want_groups);
    EXPECT_EQ(groups.size(), 32u);
    EXPECT_EQ(maps.size(), 27u);
    for (unsigned m = 0; m < OPCODE_XOP_MAPS; m++)
        EXPECT_NE(xop_map_table_refs[m], nullptr) << "XOP map " << m + 8;
}

// Rules that hold over whole tables.
TEST_F(OpcodeTables, TableWideRules)
{
    for (unsigned op = 0; op < 256; op++) {
        uint32_t a = primary_attributes(uint8_t(op));
        unsigned row = op >> 4;
        bool rex2_row = row == 0x7 || row == 0xa || row == 0xe;
        EXPECT_EQ(bool(a & OPCODE_REX2_EXCLUDED), rex2_row) << std::hex << op;
        EXPECT_EQ(a & 0xfc000000u, 0u);
        EXPECT_EQ(a & (1u << 24), 0u);
    }
    for (unsigned m = 1; m < 8; m++)
        for (unsigned v = 0; v < 4; v++) {
            const opcode_attribute_table *t = vex_map_table_refs[m][v];
            if (!t)
                continue;
            for (unsigned op = 0; op < 256; op++) {
                uint32_t a = opcode_table_entry(t, uint8_t(op));
                EXPECT_EQ(opcode_prefix_kind_of(a), 0u);
                bool escape = m == 1 && v == 0 && (op == 0x38 || op == 0x3a);
                EXPECT_EQ(opcode_escape_id(a) != 0, escape) << m << " " << v << " " << op;
                // Prefix tables never point on: has_variants lives only without prefix.
                if (v != 0) {
                    EXPECT_FALSE(a & OPCODE_HAS_VARIANTS);
                }
                if (m == 3 && (a & ~OPCODE_HAS_VARIANTS)) {
                    EXPECT_EQ(opcode_immediate_kind(a), IMMEDIATE_BYTE) << std::hex << op;
                }
                if (m >= 4 && m <= 6 && a) {
                    EXPECT_TRUE((a & OPCODE_EVEX_REQUIRED) && (a & OPCODE_VEX_ALLOWED));
                }
                bool rex2_row = m == 1 && ((op >> 4) == 0x3 || (op >> 4) == 0x8);
                if (a && !escape) {
                    EXPECT_EQ(bool(a & OPCODE_REX2_EXCLUDED), rex2_row) << std::hex << op;
                }
            }
        }
    // XOP: every opcode has a ModRM byte and exists only with the prefix; the immediate
    // follows from the map.
    const uint32_t xop_immediate[OPCODE_XOP_MAPS] = {IMMEDIATE_BYTE, IMMEDIATE_NONE, IMMEDIATE_DWORD};
    for (unsigned m = 0; m < OPCODE_XOP_MAPS; m++) {
        unsigned defined = 0;
        for (unsigned op = 0; op < 256; op++) {
            uint32_t a = opcode_table_entry(xop_map_table_refs[m], uint8_t(op));
            if (!a)
                continue;
            defined++;
            EXPECT_EQ(a & ~(OPCODE_IMMEDIATE_KIND_MASK), OPCODE_HAS_MODRM | OPCODE_VEX_ALLOWED | OPCODE_VEX_REQUIRED)
                << m + 8 << " " << std::hex << op;
            EXPECT_EQ(opcode_immediate_kind(a), xop_immediate[m]) << m + 8 << " " << std::hex << op;
        }
        EXPECT_GT(defined, 0u);
    }
    // One byte per entry: 31 tables of 256 and 32 group tables of 8.
    EXPECT_EQ(sizeof(opcode_attribute_table) * 31 + sizeof(opcode_group_table) * 32, 8u * 1024);
}

TEST_F(OpcodeTablesEmpty, LookupsBeforeTheReferencesAreFilled)
{
    EXPECT_EQ(escape_attributes(0x38, 0, 0x20), 0u);
    EXPECT_EQ(escape_attributes(0x10, 1, 0x20), 0u);
    EXPECT_EQ(group_attributes(0x10, 0, 0x8480), 0x8000u);
    EXPECT_EQ(group_attributes(0x10, 1, 0x8a80), 0x8000u);
    EXPECT_EQ(vex_map_attributes(0x10, 1, 0), 0u);
    EXPECT_EQ(vex_map_attributes(0x10, 4, 1), 0u);
    EXPECT_EQ(xop_map_attributes(0xc0, 8, 0), 0u);
    // The one-byte table needs no reference.
    EXPECT_EQ(primary_attributes(0x05), 0x6000u);
}

}  // namespace
