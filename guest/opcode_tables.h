#pragma once
// Opcode attribute tables: one attribute word per opcode tells the instruction decoder
// what follows the opcode byte and whether the opcode is valid in its encoding. The
// tables are constant; each entry is a one-byte index into a pool of the distinct words
// (opcode_table_entry reads one). The arrays of references that reach the tables are
// filled at run time (the image relocates none of its own data) by fill_opcode_table_refs.

#include <stdint.h>

// The attribute word.
constexpr uint32_t OPCODE_PREFIX_KIND_MASK = 0x1f;  // bits 0-4, one-byte table only
constexpr uint32_t OPCODE_ESCAPE_ID_SHIFT = 5;      // bits 5-6
constexpr uint32_t OPCODE_ESCAPE_ID_MASK = 0x3u << 5;
constexpr uint32_t OPCODE_GROUP_ID_SHIFT = 7;  // bits 7-11
constexpr uint32_t OPCODE_GROUP_ID_MASK = 0x1fu << 7;
constexpr uint32_t OPCODE_IMMEDIATE_KIND_SHIFT = 12;  // bits 12-14
constexpr uint32_t OPCODE_IMMEDIATE_KIND_MASK = 0x7u << 12;
constexpr uint32_t OPCODE_HAS_MODRM = 1u << 15;
constexpr uint32_t OPCODE_OPERAND64 = 1u << 16;
constexpr uint32_t OPCODE_SECOND_IMM8 = 1u << 17;
constexpr uint32_t OPCODE_MEMORY_OFFSET = 1u << 18;
constexpr uint32_t OPCODE_HAS_VARIANTS = 1u << 19;
constexpr uint32_t OPCODE_VEX_ALLOWED = 1u << 20;
constexpr uint32_t OPCODE_VEX_REQUIRED = 1u << 21;
constexpr uint32_t OPCODE_EVEX_REQUIRED = 1u << 22;
constexpr uint32_t OPCODE_REX2_EXCLUDED = 1u << 23;
constexpr uint32_t OPCODE_PP_OPERAND_SIZE = 1u << 25;
// The ModRM byte names registers whatever its mod field says (MOV to and from control,
// debug and test registers): no SIB byte and no displacement follow.
constexpr uint32_t OPCODE_MOD_IGNORED = 1u << 26;
// The immediates belong to the legacy instruction (AMD's EXTRQ and INSERTQ), which exists
// although evex_required is set; the EVEX instruction of the same opcode has none.
constexpr uint32_t OPCODE_LEGACY_IMMEDIATES = 1u << 27;

// prefix_kind values.
enum opcode_prefix_kind : uint32_t {
    PREFIX_KIND_NONE = 0,
    PREFIX_KIND_OPERAND_SIZE = 1,  // 0x66
    PREFIX_KIND_REP = 2,           // 0xf3
    PREFIX_KIND_REPNE = 3,         // 0xf2
    PREFIX_KIND_LOCK = 4,          // 0xf0
    PREFIX_KIND_CS = 5,
    PREFIX_KIND_DS = 6,
    PREFIX_KIND_ES = 7,
    PREFIX_KIND_FS = 8,
    PREFIX_KIND_GS = 9,
    PREFIX_KIND_SS = 10,
    PREFIX_KIND_ADDRESS_SIZE = 11,  // 0x67
    PREFIX_KIND_REX = 12,
    PREFIX_KIND_VEX2 = 13,  // 0xc5
    PREFIX_KIND_VEX3 = 14,  // 0xc4
    PREFIX_KIND_EVEX = 15,  // 0x62
    PREFIX_KIND_REX2 = 16,  // 0xd5
};

// immediate_kind values.
enum opcode_immediate_kind : uint32_t {
    IMMEDIATE_NONE = 0,
    IMMEDIATE_BYTE = 1,
    IMMEDIATE_WORD = 2,
    IMMEDIATE_DWORD = 3,
    IMMEDIATE_QWORD = 4,
    IMMEDIATE_FAR_POINTER = 5,    // offset of the operand size, then a 16-bit selector
    IMMEDIATE_WORD_OR_DWORD = 6,  // 2 bytes at operand size 2, else 4
    IMMEDIATE_OPERAND_SIZE = 7,   // 2, 4 or 8 bytes
};

constexpr uint32_t opcode_prefix_kind_of(uint32_t a)
{
    return a & OPCODE_PREFIX_KIND_MASK;
}
constexpr uint32_t opcode_escape_id(uint32_t a)
{
    return (a & OPCODE_ESCAPE_ID_MASK) >> OPCODE_ESCAPE_ID_SHIFT;
}
constexpr uint32_t opcode_group_id(uint32_t a)
{
    return (a & OPCODE_GROUP_ID_MASK) >> OPCODE_GROUP_ID_SHIFT;
}
constexpr uint32_t opcode_immediate_kind(uint32_t a)
{
    return (a & OPCODE_IMMEDIATE_KIND_MASK) >> OPCODE_IMMEDIATE_KIND_SHIFT;
}

// Prefix variant index: 0 none, 1 0x66, 2 0xf3, 3 0xf2 (the order of the VEX pp field).
constexpr unsigned OPCODE_VARIANTS = 4;
constexpr unsigned OPCODE_ESCAPE_IDS = 4;
constexpr unsigned OPCODE_GROUP_IDS = 32;
constexpr unsigned OPCODE_VEX_MAPS = 32;
// XOP (AMD's three-byte prefix 0x8f) has maps 8, 9 and 10, each without prefix variants.
constexpr unsigned OPCODE_XOP_FIRST_MAP = 8;
constexpr unsigned OPCODE_XOP_MAPS = 3;

struct opcode_attribute_table {
    uint8_t entry[256];  // index of the word in the pool
};
static_assert(sizeof(opcode_attribute_table) == 256);
struct opcode_group_table {
    uint8_t entry[8];  // by ModRM reg
};
static_assert(sizeof(opcode_group_table) == 8);

extern const opcode_attribute_table primary_attribute_table;

// Empty (null) until fill_opcode_table_refs; an empty reference reads as absent.
extern const opcode_attribute_table *escape_table_refs[OPCODE_ESCAPE_IDS][OPCODE_VARIANTS];
extern const opcode_attribute_table *vex_map_table_refs[OPCODE_VEX_MAPS][OPCODE_VARIANTS];
extern const opcode_group_table *group_table_refs[OPCODE_GROUP_IDS][OPCODE_VARIANTS];
extern const opcode_attribute_table *xop_map_table_refs[OPCODE_XOP_MAPS];  // maps 8, 9, 10

// Writes every non-empty reference; called by the GHCB set-up before the first decode.
void fill_opcode_table_refs();

// The attribute word of an entry of a table or group table.
uint32_t opcode_table_entry(const opcode_attribute_table *table, uint8_t opcode);
uint32_t opcode_group_entry(const opcode_group_table *table, unsigned reg);

// The entry of the one-byte table, which needs no reference.
uint32_t primary_attributes(uint8_t opcode);

// The byte's prefix kind when it is 1, 2 or 3 (0x66, 0xf3, 0xf2), else 0.
inline unsigned last_prefix_index(uint8_t prefix)
{
    uint32_t kind = opcode_prefix_kind_of(primary_attributes(prefix));
    return kind <= PREFIX_KIND_REPNE ? kind : 0;
}

// The entry of the table that the escape id of attributes names, looked up again in the
// variant's table when it has variants; 0 when a table is absent.
uint32_t escape_attributes(uint8_t opcode, unsigned variant, uint32_t attributes);
// attributes without its group id, plus the group member's bits for ModRM reg; just the
// group-free attributes when the member table is absent.
uint32_t group_attributes(uint8_t modrm, unsigned variant, uint32_t attributes);
// The entry of VEX/EVEX map map for pp; 0 when the map or table does not exist.
uint32_t vex_map_attributes(uint8_t opcode, uint8_t map, uint8_t pp);
// The entry of XOP map map (8, 9 or 10); 0 for any other map, a pp other than 0 or an
// absent table.
uint32_t xop_map_attributes(uint8_t opcode, uint8_t map, uint8_t pp);
