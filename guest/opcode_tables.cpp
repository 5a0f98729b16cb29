#include "guest/opcode_tables.h"

// The tables are computed at compile time from the opcode maps written below in the
// notation of the processor manuals' opcode-map appendix, so that each line can be read
// against the published map. An entry's text is a mnemonic followed by its operands and
// flags:
//   operands  addressing method and type, as in the manuals: E, G, M, R, C, D, S, T, N,
//             P, Q, U, V, W mean a ModRM byte; Ib/Jb (and L, the is4 byte) one byte, Iw
//             two, Id four, Iq eight, Iz/Jz two or four, Iv the operand size, Ap a far
//             pointer, O a memory offset; a second Ib is the extra immediate byte;
//             B, H, X, Y, F and register names (AL, rAX, CL, DX, 1) add nothing;
//             with C, D and T the processor ignores mod and takes the register form
//   d64, f64  64-bit operand size in 64-bit mode (i64 and o64 are accepted and add nothing)
//   rm        a ModRM byte, for groups whose members the manuals list elsewhere
//   v         has a VEX or EVEX form; vo: exists only with one (VEX, EVEX or XOP);
//             eo: only with EVEX
//   li        the immediates are the legacy instruction's, which exists despite eo
//   pp        a VEX/EVEX pp of 1 with W clear means operand size 2
//   pfxN, escN, grpN   prefix kind, escape id, group id
// A mistake in the notation fails the build.

// Never defined: reaching it during constant evaluation fails the build, naming the fault.
void opcode_line_error(const char *fault);

namespace {

// The first four values double as table indices and follow the order of the pp field in VEX and
// EVEX prefixes, so pp can index a table directly. ALL and N66 are shorthand for lines that fill
// several tables and must never be used as an index.
enum line_variant : uint8_t {
    NP = 0,  // no prefix
    P66 = 1,
    PF3 = 2,
    PF2 = 3,
    ALL = 4,  // every variant that has no line of its own
    N66 = 5,  // no prefix and 0x66
};

// One row of a map: the same text applies to each opcode from first to last, both included. A
// range may cover different instructions when their operands have the same shape, as the sixteen
// Jcc opcodes do.
struct opcode_line {
    uint8_t first;
    uint8_t last;
    uint8_t variant;
    const char *text;
};

// One row for members of a group, chosen by the reg field of the ModRM byte, bits 3 to 5. The
// range is inclusive and may not go beyond 7.
struct group_line {
    // The number used after grp in the opcode's text; the two have to agree for the member to be
    // found.
    uint8_t group;
    uint8_t reg_first;
    uint8_t reg_last;
    uint8_t variant;
    const char *text;
};

// These three tests are written out because the standard character functions are not constexpr and
// could not run while the tables are built.
constexpr bool is_lower(char c)
{
    return c >= 'a' && c <= 'z';
}
constexpr bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Compares a piece, which has a length but no terminator, with a terminated word. A piece longer
// than the word stops at the word's terminator, which no character of a piece equals, so nothing
// is read past it.
constexpr bool piece_is(const char *p, unsigned n, const char *word)
{
    unsigned i = 0;
    for (; i < n; i++)
        if (word[i] != p[i])
            return false;
    // The word must end where the piece ends; otherwise the piece v would also match vo and vo
    // would lose its second bit.
    return word[i] == 0;
}

// Reads the decimal number behind a flag's letters. For pfx12 with skip 3 the value goes from 0 to
// 1 to 12. The callers check the range, since each flag has its own.
constexpr uint32_t number_after(const char *p, unsigned n, unsigned skip)
{
    uint32_t value = 0;
    // A bare pfx would otherwise give 0, which in the attribute word means no prefix at all.
    if (n <= skip)
        opcode_line_error("flag without its number");
    for (unsigned i = skip; i < n; i++) {
        // Calls to opcode_line_error may stand in constexpr functions because only reaching one
        // during evaluation is an error. The loop has no recovery for that reason.
        if (!is_digit(p[i]))
            opcode_line_error("flag with a bad number");
        value = value * 10 + uint32_t(p[i] - '0');
    }
    return value;
}

constexpr uint32_t flag_bits(const char *p, unsigned n)
{
    if (piece_is(p, n, "d64") || piece_is(p, n, "f64"))
        return OPCODE_OPERAND64;
    if (piece_is(p, n, "i64") || piece_is(p, n, "o64"))
        return 0;
    if (piece_is(p, n, "rm"))
        return OPCODE_HAS_MODRM;
    if (piece_is(p, n, "v"))
        return OPCODE_VEX_ALLOWED;
    if (piece_is(p, n, "vo"))
        return OPCODE_VEX_ALLOWED | OPCODE_VEX_REQUIRED;
    if (piece_is(p, n, "eo"))
        return OPCODE_VEX_ALLOWED | OPCODE_EVEX_REQUIRED;
    if (piece_is(p, n, "pp"))
        return OPCODE_PP_OPERAND_SIZE;
    if (piece_is(p, n, "li"))
        return OPCODE_LEGACY_IMMEDIATES;
    if (n > 3 && p[0] == 'p' && p[1] == 'f' && p[2] == 'x') {
        uint32_t kind = number_after(p, n, 3);
        if (kind < 1 || kind > PREFIX_KIND_REX2)
            opcode_line_error("prefix kind out of range");
        return kind;
    }
    if (n > 3 && p[0] == 'e' && p[1] == 's' && p[2] == 'c') {
        uint32_t id = number_after(p, n, 3);
        if (id < 1 || id > 3)
            opcode_line_error("escape id out of range");
        return id << OPCODE_ESCAPE_ID_SHIFT;
    }
    if (n > 3 && p[0] == 'g' && p[1] == 'r' && p[2] == 'p') {
        uint32_t id = number_after(p, n, 3);
        if (id < 1 || id > 27)
            opcode_line_error("group id out of range");
        return id << OPCODE_GROUP_ID_SHIFT;
    }
    opcode_line_error("unknown flag");
    return 0;
}

// Records an immediate in the word a. There is room for one kind plus a flag for one extra byte,
// so the order in the text counts: Iw,Ib works for ENTER, while Ib,Iw would fail the build.
constexpr uint32_t with_immediate(uint32_t a, uint32_t kind)
{
    // The first immediate claims the kind field. A memory offset excludes it, because the decoder
    // reads the offset into the same place as the immediate and then stops.
    if (opcode_immediate_kind(a) == IMMEDIATE_NONE && !(a & OPCODE_MEMORY_OFFSET))
        return a | (kind << OPCODE_IMMEDIATE_KIND_SHIFT);
    // A second immediate must be a single byte, and a third one finds the flag already taken and
    // falls through to the error.
    if (kind == IMMEDIATE_BYTE && !(a & OPCODE_SECOND_IMM8) && !(a & OPCODE_MEMORY_OFFSET))
        return a | OPCODE_SECOND_IMM8;
    opcode_line_error("more immediates than the attribute word holds");
    return a;
}

constexpr uint32_t operand_bits(uint32_t a, const char *p, unsigned n)
{
    const char *type = p + 1;
    unsigned type_length = n - 1;
    switch (p[0]) {
    case 'C':
    case 'D':
    case 'T':
        return a | OPCODE_HAS_MODRM | OPCODE_MOD_IGNORED;
    case 'E':
    case 'G':
    case 'M':
    case 'N':
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
    case 'U':
    case 'V':
    case 'W':
        return a | OPCODE_HAS_MODRM;
    case 'B':
    case 'H':
    case 'X':
    case 'Y':
    case 'F':
        return a;
    case 'L':
        return with_immediate(a, IMMEDIATE_BYTE);
    case 'O':
        if (opcode_immediate_kind(a) != IMMEDIATE_NONE)
            opcode_line_error("a memory offset with an immediate");
        return a | OPCODE_MEMORY_OFFSET;
    case 'A':
        if (piece_is(type, type_length, "p"))
            return with_immediate(a, IMMEDIATE_FAR_POINTER);
        break;
    case 'J':
        if (piece_is(type, type_length, "b"))
            return with_immediate(a, IMMEDIATE_BYTE);
        if (piece_is(type, type_length, "z"))
            return with_immediate(a, IMMEDIATE_WORD_OR_DWORD);
        break;
    case 'I':
        if (piece_is(type, type_length, "b"))
            return with_immediate(a, IMMEDIATE_BYTE);
        if (piece_is(type, type_length, "w"))
            return with_immediate(a, IMMEDIATE_WORD);
        if (piece_is(type, type_length, "d"))
            return with_immediate(a, IMMEDIATE_DWORD);
        if (piece_is(type, type_length, "q"))
            return with_immediate(a, IMMEDIATE_QWORD);
        if (piece_is(type, type_length, "z"))
            return with_immediate(a, IMMEDIATE_WORD_OR_DWORD);
        if (piece_is(type, type_length, "v"))
            return with_immediate(a, IMMEDIATE_OPERAND_SIZE);
        break;
    }
    opcode_line_error("unknown operand");
    return a;
}

// A piece is a flag (all lower case), an operand (upper-case method, lower-case type) or a
// register or constant (anything else), which adds nothing.
constexpr uint32_t piece_bits(uint32_t a, const char *p, unsigned n)
{
    // A lower-case start is not enough for a flag: rAX and eAX begin that way too. Their capitals
    // clear all_lower, so they add nothing and do not reach the unknown-flag error.
    if (is_lower(p[0])) {
        bool all_lower = true;
        for (unsigned i = 0; i < n; i++)
            if (!is_lower(p[i]) && !is_digit(p[i]))
                all_lower = false;
        return all_lower ? a | flag_bits(p, n) : a;
    }
    // The second character separates operands from names: Ev and a lone M are operands, whereas
    // AL, DX and the PH of PH/SH have a capital there and are passed over. The constant 1 fails
    // both tests.
    if (is_upper(p[0]) && (n == 1 || is_lower(p[1])))
        return operand_bits(a, p, n);
    return a;
}

// Parses a whole line into its attribute word. The text MOV Eb,Ib yields the pieces Eb and Ib,
// which add the ModRM bit and a one-byte immediate.
constexpr uint32_t line_attributes(const char *text)
{
    // Zero also means an undefined opcode to the checks further down, so an empty text defines
    // nothing.
    if (!text || !*text)
        return 0;
    unsigned i = 0;
    // Stops only at a space, so alternative names joined by slashes, as in CALL/JMP, stay part of
    // the mnemonic and are not read as operands.
    while (text[i] && text[i] != ' ')  // the mnemonic
        i++;
    uint32_t a = 0;
    while (text[i]) {
        // Space, comma and slash are equal separators and may follow one another.
        while (text[i] == ' ' || text[i] == ',' || text[i] == '/')
            i++;
        unsigned start = i;
        while (text[i] && text[i] != ' ' && text[i] != ',' && text[i] != '/')
            i++;
        // Separators at the end of the text leave an empty piece, and piece_bits would read its
        // first character.
        if (i > start)
            a = piece_bits(a, text + start, i - start);
    }
    return a;
}

// The attribute words as the builders compute them; only their compact form (below) is kept
// in the image.
struct word_table {
    uint32_t entry[256];
};
struct word_group_table {
    uint32_t entry[8];
};

struct map_tables {
    word_table variant[OPCODE_VARIANTS];
};

// Remembers which entries were set by a line naming its variants. The attribute word cannot tell
// this, since a line such as WRMSR has the value 0 although it defines its opcode.
struct line_marks {
    bool specific[OPCODE_VARIANTS][256];
};

// Tells whether a line written for wanted contributes to table v. N66 covers tables 0 and 1, as
// used for the integer instructions of EVEX map 4, where 0x66 only changes the operand size.
constexpr bool variant_in(uint8_t wanted, unsigned v)
{
    if (wanted == ALL)
        return true;
    if (wanted == N66)
        return v == 0 || v == 1;
    return wanted == v;
}

// REX2 may not precede the defined opcodes of these rows of a map (bit i: row i).
constexpr uint16_t PRIMARY_REX2_ROWS = 1u << 0x7 | 1u << 0xa | 1u << 0xe;
// The value is 0x108: row 3 from 0F 30 to 0F 3F and row 8 with the near Jcc. The two escape bytes
// in row 3 are exempted when the map is built.
constexpr uint16_t MAP_0F_REX2_ROWS = 1u << 0x3 | 1u << 0x8;

// Builds the four variant tables of one map. An ALL line fills the variants that no line of
// their own defines; any other second definition is a mistake. With variant_lookup the
// entries without prefix get has_variants wherever a prefix table defines the opcode.
template <unsigned N>
constexpr map_tables build_map(const opcode_line (&lines)[N], bool variant_lookup, uint16_t rex2_rows = 0)
{
    // Value-initialised, so opcodes without a line keep the attribute word 0.
    map_tables t{};
    line_marks marks{};
    for (unsigned s = 0; s < N; s++) {
        // A reversed range would make the loop below run zero times and lose the line unnoticed.
        if (lines[s].first > lines[s].last || lines[s].variant > N66)
            opcode_line_error("bad opcode line");
        // Parsed once per line; the result is shared by the opcodes and variants that the line
        // covers.
        uint32_t a = line_attributes(lines[s].text);
        // The counter is wider than the field on purpose: for a range ending at 0xff an eight-bit
        // counter would wrap to 0 and never leave the loop.
        for (unsigned op = lines[s].first; op <= lines[s].last; op++)
            for (unsigned v = 0; v < OPCODE_VARIANTS; v++) {
                if (!variant_in(lines[s].variant, v))
                    continue;
                // Together with the missing mark for ALL lines this makes the order irrelevant:
                // TZCNT written after the ALL line of 0xbc replaces its PF3 entry, and written
                // before it would be kept.
                if (lines[s].variant == ALL && marks.specific[v][op])
                    continue;
                // Catches overlapping ranges as well as repeated lines, for instance an N66 line
                // followed by a P66 line for the same opcode.
                if (marks.specific[v][op])
                    opcode_line_error("opcode defined twice");
                // Only lines with a variant of their own leave a mark, so what an ALL line wrote
                // stays replaceable.
                if (lines[s].variant != ALL)
                    marks.specific[v][op] = true;
                // Escapes are no opcodes of their own.
                if ((rex2_rows >> (op >> 4) & 1) && !opcode_escape_id(a))
                    a |= OPCODE_REX2_EXCLUDED;
                t.variant[v].entry[op] = a;
                // The word a is reused for the next variant and opcode. Without clearing the bit,
                // a range that runs from an excluded row into another one would carry it along.
                a &= ~OPCODE_REX2_EXCLUDED;
            }
    }
    // The legacy lookup starts in table 0 and goes to a prefix table only when this flag tells it
    // to. 0F 6C exists only with 0x66, so its unprefixed entry holds nothing but the flag. The
    // lookup by VEX map does not need it.
    if (variant_lookup)
        for (unsigned op = 0; op < 256; op++)
            for (unsigned v = 1; v < OPCODE_VARIANTS; v++)
                if (t.variant[v].entry[op])
                    t.variant[0].entry[op] |= OPCODE_HAS_VARIANTS;
    return t;
}

// ---------------------------------------------------------------------------------------
// One-byte map.
// clang-format off
constexpr opcode_line primary_lines[] = {
    {0x00, 0x00, NP, "ADD Eb,Gb"},      {0x01, 0x01, NP, "ADD Ev,Gv"},
    {0x02, 0x02, NP, "ADD Gb,Eb"},      {0x03, 0x03, NP, "ADD Gv,Ev"},
    {0x04, 0x04, NP, "ADD AL,Ib"},      {0x05, 0x05, NP, "ADD rAX,Iz"},
    {0x06, 0x06, NP, "PUSH ES i64"},    {0x07, 0x07, NP, "POP ES i64"},
    {0x08, 0x08, NP, "OR Eb,Gb"},       {0x09, 0x09, NP, "OR Ev,Gv"},
    {0x0a, 0x0a, NP, "OR Gb,Eb"},       {0x0b, 0x0b, NP, "OR Gv,Ev"},
    {0x0c, 0x0c, NP, "OR AL,Ib"},       {0x0d, 0x0d, NP, "OR rAX,Iz"},
    {0x0e, 0x0e, NP, "PUSH CS i64"},    {0x0f, 0x0f, NP, "ESCAPE esc1"},
    {0x10, 0x10, NP, "ADC Eb,Gb"},      {0x11, 0x11, NP, "ADC Ev,Gv"},
    {0x12, 0x12, NP, "ADC Gb,Eb"},      {0x13, 0x13, NP, "ADC Gv,Ev"},
    {0x14, 0x14, NP, "ADC AL,Ib"},      {0x15, 0x15, NP, "ADC rAX,Iz"},
    {0x16, 0x16, NP, "PUSH SS i64"},    {0x17, 0x17, NP, "POP SS i64"},
    {0x18, 0x18, NP, "SBB Eb,Gb"},      {0x19, 0x19, NP, "SBB Ev,Gv"},
    {0x1a, 0x1a, NP, "SBB Gb,Eb"},      {0x1b, 0x1b, NP, "SBB Gv,Ev"},
    {0x1c, 0x1c, NP, "SBB AL,Ib"},      {0x1d, 0x1d, NP, "SBB rAX,Iz"},
    {0x1e, 0x1e, NP, "PUSH DS i64"},    {0x1f, 0x1f, NP, "POP DS i64"},
    {0x20, 0x20, NP, "AND Eb,Gb"},      {0x21, 0x21, NP, "AND Ev,Gv"},
    {0x22, 0x22, NP, "AND Gb,Eb"},      {0x23, 0x23, NP, "AND Gv,Ev"},
    {0x24, 0x24, NP, "AND AL,Ib"},      {0x25, 0x25, NP, "AND rAX,Iz"},
    {0x26, 0x26, NP, "SEG=ES pfx7"},    {0x27, 0x27, NP, "DAA i64"},
    {0x28, 0x28, NP, "SUB Eb,Gb"},      {0x29, 0x29, NP, "SUB Ev,Gv"},
    {0x2a, 0x2a, NP, "SUB Gb,Eb"},      {0x2b, 0x2b, NP, "SUB Gv,Ev"},
    {0x2c, 0x2c, NP, "SUB AL,Ib"},      {0x2d, 0x2d, NP, "SUB rAX,Iz"},
    {0x2e, 0x2e, NP, "SEG=CS pfx5"},    {0x2f, 0x2f, NP, "DAS i64"},
    {0x30, 0x30, NP, "XOR Eb,Gb"},      {0x31, 0x31, NP, "XOR Ev,Gv"},
    {0x32, 0x32, NP, "XOR Gb,Eb"},      {0x33, 0x33, NP, "XOR Gv,Ev"},
    {0x34, 0x34, NP, "XOR AL,Ib"},      {0x35, 0x35, NP, "XOR rAX,Iz"},
    {0x36, 0x36, NP, "SEG=SS pfx10"},   {0x37, 0x37, NP, "AAA i64"},
    {0x38, 0x38, NP, "CMP Eb,Gb"},      {0x39, 0x39, NP, "CMP Ev,Gv"},
    {0x3a, 0x3a, NP, "CMP Gb,Eb"},      {0x3b, 0x3b, NP, "CMP Gv,Ev"},
    {0x3c, 0x3c, NP, "CMP AL,Ib"},      {0x3d, 0x3d, NP, "CMP rAX,Iz"},
    {0x3e, 0x3e, NP, "SEG=DS pfx6"},    {0x3f, 0x3f, NP, "AAS i64"},
    {0x40, 0x4f, NP, "INC/DEC/REX pfx12"},
    {0x50, 0x57, NP, "PUSH rAX d64"},   {0x58, 0x5f, NP, "POP rAX d64"},
    {0x60, 0x60, NP, "PUSHA i64"},      {0x61, 0x61, NP, "POPA i64"},
    {0x62, 0x62, NP, "BOUND/EVEX Gv,Ma i64 pfx15"},
    {0x63, 0x63, NP, "ARPL/MOVSXD Ew,Gw"},
    {0x64, 0x64, NP, "SEG=FS pfx8"},    {0x65, 0x65, NP, "SEG=GS pfx9"},
    {0x66, 0x66, NP, "OSIZE pfx1"},     {0x67, 0x67, NP, "ASIZE pfx11"},
    {0x68, 0x68, NP, "PUSH Iz"},        {0x69, 0x69, NP, "IMUL Gv,Ev,Iz"},
    {0x6a, 0x6a, NP, "PUSH Ib d64"},    {0x6b, 0x6b, NP, "IMUL Gv,Ev,Ib"},
    {0x6c, 0x6c, NP, "INS Yb,DX"},      {0x6d, 0x6d, NP, "INS Yz,DX"},
    {0x6e, 0x6e, NP, "OUTS DX,Xb"},     {0x6f, 0x6f, NP, "OUTS DX,Xz"},
    {0x70, 0x7f, NP, "Jcc Jb"},
    {0x80, 0x80, NP, "GRP1 Eb,Ib grp1"}, {0x81, 0x81, NP, "GRP1 Ev,Iz grp1"},
    {0x82, 0x82, NP, "GRP1 Eb,Ib i64 grp1"}, {0x83, 0x83, NP, "GRP1 Ev,Ib grp1"},
    {0x84, 0x84, NP, "TEST Eb,Gb"},     {0x85, 0x85, NP, "TEST Ev,Gv"},
    {0x86, 0x86, NP, "XCHG Eb,Gb"},     {0x87, 0x87, NP, "XCHG Ev,Gv"},
    {0x88, 0x88, NP, "MOV Eb,Gb"},      {0x89, 0x89, NP, "MOV Ev,Gv"},
    {0x8a, 0x8a, NP, "MOV Gb,Eb"},      {0x8b, 0x8b, NP, "MOV Gv,Ev"},
    {0x8c, 0x8c, NP, "MOV Ev,Sw"},      {0x8d, 0x8d, NP, "LEA Gv,M"},
    {0x8e, 0x8e, NP, "MOV Sw,Ew"},      {0x8f, 0x8f, NP, "GRP1A/POP Ev d64 grp2"},
    {0x90, 0x97, NP, "XCHG/NOP rAX"},
    {0x98, 0x98, NP, "CBW/CWDE/CDQE"},  {0x99, 0x99, NP, "CWD/CDQ/CQO"},
    {0x9a, 0x9a, NP, "CALLF Ap i64"},   {0x9b, 0x9b, NP, "FWAIT"},
    {0x9c, 0x9c, NP, "PUSHF Fv d64"},   {0x9d, 0x9d, NP, "POPF Fv d64"},
    {0x9e, 0x9e, NP, "SAHF"},           {0x9f, 0x9f, NP, "LAHF"},
    {0xa0, 0xa0, NP, "MOV AL,Ob"},      {0xa1, 0xa1, NP, "MOV rAX,Ov"},
    {0xa2, 0xa2, NP, "MOV Ob,AL"},      {0xa3, 0xa3, NP, "MOV Ov,rAX"},
    {0xa4, 0xa4, NP, "MOVS Yb,Xb"},     {0xa5, 0xa5, NP, "MOVS Yv,Xv"},
    {0xa6, 0xa6, NP, "CMPS Xb,Yb"},     {0xa7, 0xa7, NP, "CMPS Xv,Yv"},
    {0xa8, 0xa8, NP, "TEST AL,Ib"},     {0xa9, 0xa9, NP, "TEST rAX,Iz"},
    {0xaa, 0xaa, NP, "STOS Yb,AL"},     {0xab, 0xab, NP, "STOS Yv,rAX"},
    {0xac, 0xac, NP, "LODS AL,Xb"},     {0xad, 0xad, NP, "LODS rAX,Xv"},
    {0xae, 0xae, NP, "SCAS AL,Yb"},     {0xaf, 0xaf, NP, "SCAS rAX,Yv"},
    {0xb0, 0xb7, NP, "MOV AL,Ib"},      {0xb8, 0xbf, NP, "MOV rAX,Iv"},
    {0xc0, 0xc0, NP, "GRP2 Eb,Ib grp3"}, {0xc1, 0xc1, NP, "GRP2 Ev,Ib grp3"},
    {0xc2, 0xc2, NP, "RET Iw f64"},     {0xc3, 0xc3, NP, "RET f64"},
    {0xc4, 0xc4, NP, "LES/VEX3 Gz,Mp i64 pfx14"},
    {0xc5, 0xc5, NP, "LDS/VEX2 Gz,Mp i64 pfx13"},
    {0xc6, 0xc6, NP, "GRP11 Eb,Ib grp4"}, {0xc7, 0xc7, NP, "GRP11 Ev,Iz grp5"},
    {0xc8, 0xc8, NP, "ENTER Iw,Ib"},    {0xc9, 0xc9, NP, "LEAVE d64"},
    {0xca, 0xca, NP, "RETF Iw"},        {0xcb, 0xcb, NP, "RETF"},
    {0xcc, 0xcc, NP, "INT3"},           {0xcd, 0xcd, NP, "INT Ib"},
    {0xce, 0xce, NP, "INTO i64"},       {0xcf, 0xcf, NP, "IRET"},
    {0xd0, 0xd0, NP, "GRP2 Eb,1 grp3"}, {0xd1, 0xd1, NP, "GRP2 Ev,1 grp3"},
    {0xd2, 0xd2, NP, "GRP2 Eb,CL grp3"}, {0xd3, 0xd3, NP, "GRP2 Ev,CL grp3"},
    {0xd4, 0xd4, NP, "AAM Ib i64"},     {0xd5, 0xd5, NP, "AAD/REX2 Ib i64 pfx16"},
    {0xd6, 0xd6, NP, "SALC i64"},       {0xd7, 0xd7, NP, "XLAT"},
    {0xd8, 0xdf, NP, "ESC/X87 rm"},
    {0xe0, 0xe0, NP, "LOOPNE Jb f64"},  {0xe1, 0xe1, NP, "LOOPE Jb f64"},
    {0xe2, 0xe2, NP, "LOOP Jb f64"},    {0xe3, 0xe3, NP, "JrCXZ Jb f64"},
    {0xe4, 0xe4, NP, "IN AL,Ib"},       {0xe5, 0xe5, NP, "IN eAX,Ib"},
    {0xe6, 0xe6, NP, "OUT Ib,AL"},      {0xe7, 0xe7, NP, "OUT Ib,eAX"},
    {0xe8, 0xe8, NP, "CALL Jz f64"},    {0xe9, 0xe9, NP, "JMP Jz f64"},
    {0xea, 0xea, NP, "JMPF Ap i64"},    {0xeb, 0xeb, NP, "JMP Jb f64"},
    {0xec, 0xec, NP, "IN AL,DX"},       {0xed, 0xed, NP, "IN eAX,DX"},
    {0xee, 0xee, NP, "OUT DX,AL"},      {0xef, 0xef, NP, "OUT DX,eAX"},
    {0xf0, 0xf0, NP, "LOCK pfx4"},      {0xf1, 0xf1, NP, "INT1"},
    {0xf2, 0xf2, NP, "REPNE pfx3"},     {0xf3, 0xf3, NP, "REP pfx2"},
    {0xf4, 0xf4, NP, "HLT"},            {0xf5, 0xf5, NP, "CMC"},
    {0xf6, 0xf6, NP, "GRP3 Eb grp6"},   {0xf7, 0xf7, NP, "GRP3 Ev grp7"},
    {0xf8, 0xfd, NP, "CLC/STC/CLI/STI/CLD/STD"},
    {0xfe, 0xfe, NP, "GRP4 Eb grp8"},   {0xff, 0xff, NP, "GRP5 Ev grp9"},
};
// clang-format on

constexpr word_table build_primary()
{
    return build_map(primary_lines, false, PRIMARY_REX2_ROWS).variant[0];
}

// ---------------------------------------------------------------------------------------
// Two-byte map, 0F xx; also VEX/EVEX map 1.
// clang-format off
constexpr opcode_line map_0f_lines[] = {
    {0x00, 0x00, NP, "GRP6 rm grp10"},
    {0x01, 0x01, NP, "GRP7 rm grp11"},
    {0x02, 0x02, NP, "LAR Gv,Ew"},
    {0x03, 0x03, NP, "LSL Gv,Ew"},
    {0x05, 0x05, NP, "SYSCALL o64"},
    {0x06, 0x06, NP, "CLTS"},
    {0x07, 0x07, NP, "SYSRET o64"},
    {0x08, 0x08, NP, "INVD"},
    {0x09, 0x09, NP, "WBINVD"},
    {0x0b, 0x0b, NP, "UD2"},
    {0x0d, 0x0d, NP, "PREFETCH rm grp12"},
    {0x0e, 0x0e, NP, "FEMMS"},
    {0x0f, 0x0f, NP, "3DNOW Pq,Qq,Ib"},  // the trailing byte selects the operation
    {0x10, 0x10, NP, "MOVUPS Vps,Wps v"}, {0x10, 0x10, P66, "MOVUPD Vpd,Wpd v"},
    {0x10, 0x10, PF3, "MOVSS Vx,Hx,Wss v"}, {0x10, 0x10, PF2, "MOVSD Vx,Hx,Wsd v"},
    {0x11, 0x11, NP, "MOVUPS Wps,Vps v"}, {0x11, 0x11, P66, "MOVUPD Wpd,Vpd v"},
    {0x11, 0x11, PF3, "MOVSS Wss,Hx,Vss v"}, {0x11, 0x11, PF2, "MOVSD Wsd,Hx,Vsd v"},
    {0x12, 0x12, NP, "MOVLPS/MOVHLPS Vq,Hq,Mq v"}, {0x12, 0x12, P66, "MOVLPD Vq,Hq,Mq v"},
    {0x12, 0x12, PF3, "MOVSLDUP Vx,Wx v"}, {0x12, 0x12, PF2, "MOVDDUP Vx,Wx v"},
    {0x13, 0x13, NP, "MOVLPS Mq,Vq v"}, {0x13, 0x13, P66, "MOVLPD Mq,Vq v"},
    {0x14, 0x14, NP, "UNPCKLPS Vx,Hx,Wx v"}, {0x14, 0x14, P66, "UNPCKLPD Vx,Hx,Wx v"},
    {0x15, 0x15, NP, "UNPCKHPS Vx,Hx,Wx v"}, {0x15, 0x15, P66, "UNPCKHPD Vx,Hx,Wx v"},
    {0x16, 0x16, NP, "MOVHPS/MOVLHPS Vdq,Hq,Mq v"}, {0x16, 0x16, P66, "MOVHPD Vdq,Hq,Mq v"},
    {0x16, 0x16, PF3, "MOVSHDUP Vx,Wx v"},
    {0x17, 0x17, NP, "MOVHPS Mq,Vq v"}, {0x17, 0x17, P66, "MOVHPD Mq,Vq v"},
    {0x18, 0x18, NP, "GRP16 rm grp13"},
    {0x19, 0x19, NP, "NOP Ev"},
    {0x1a, 0x1b, NP, "BND/NOP Ev"},
    {0x1c, 0x1c, NP, "CLDEMOTE/NOP rm grp14"},
    {0x1d, 0x1d, NP, "NOP Ev"},
    {0x1e, 0x1e, NP, "ENDBR/NOP rm grp15"},
    {0x1f, 0x1f, NP, "NOP Ev"},
    {0x20, 0x20, NP, "MOV Rd,Cd f64"},  {0x21, 0x21, NP, "MOV Rd,Dd f64"},
    {0x22, 0x22, NP, "MOV Cd,Rd f64"},  {0x23, 0x23, NP, "MOV Dd,Rd f64"},
    {0x24, 0x24, NP, "MOV Rd,Td"},      {0x26, 0x26, NP, "MOV Td,Rd"},  // 386 and 486 only
    {0x28, 0x28, NP, "MOVAPS Vps,Wps v"}, {0x28, 0x28, P66, "MOVAPD Vpd,Wpd v"},
    {0x29, 0x29, NP, "MOVAPS Wps,Vps v"}, {0x29, 0x29, P66, "MOVAPD Wpd,Vpd v"},
    {0x2a, 0x2a, NP, "CVTPI2PS Vps,Qpi"}, {0x2a, 0x2a, P66, "CVTPI2PD Vpd,Qpi"},
    {0x2a, 0x2a, PF3, "CVTSI2SS Vss,Hss,Ey v"}, {0x2a, 0x2a, PF2, "CVTSI2SD Vsd,Hsd,Ey v"},
    {0x2b, 0x2b, NP, "MOVNTPS Mps,Vps v"}, {0x2b, 0x2b, P66, "MOVNTPD Mpd,Vpd v"},
    {0x2b, 0x2b, PF3, "MOVNTSS Md,Vss"}, {0x2b, 0x2b, PF2, "MOVNTSD Mq,Vsd"},
    {0x2c, 0x2c, NP, "CVTTPS2PI Ppi,Wps"}, {0x2c, 0x2c, P66, "CVTTPD2PI Ppi,Wpd"},
    {0x2c, 0x2c, PF3, "CVTTSS2SI Gy,Wss v"}, {0x2c, 0x2c, PF2, "CVTTSD2SI Gy,Wsd v"},
    {0x2d, 0x2d, NP, "CVTPS2PI Ppi,Wps"}, {0x2d, 0x2d, P66, "CVTPD2PI Qpi,Wpd"},
    {0x2d, 0x2d, PF3, "CVTSS2SI Gy,Wss v"}, {0x2d, 0x2d, PF2, "CVTSD2SI Gy,Wsd v"},
    {0x2e, 0x2e, NP, "UCOMISS Vss,Wss v"}, {0x2e, 0x2e, P66, "UCOMISD Vsd,Wsd v"},
    {0x2f, 0x2f, NP, "COMISS Vss,Wss v"}, {0x2f, 0x2f, P66, "COMISD Vsd,Wsd v"},
    {0x30, 0x30, NP, "WRMSR"},  {0x31, 0x31, NP, "RDTSC"},
    {0x32, 0x32, NP, "RDMSR"},  {0x33, 0x33, NP, "RDPMC"},
    {0x34, 0x34, NP, "SYSENTER"}, {0x35, 0x35, NP, "SYSEXIT"},
    {0x37, 0x37, NP, "GETSEC"},
    {0x38, 0x38, NP, "ESCAPE esc2"},
    {0x3a, 0x3a, NP, "ESCAPE esc3"},
    {0x40, 0x40, NP, "CMOVO Gv,Ev"}, {0x43, 0x43, NP, "CMOVAE Gv,Ev"},
    {0x48, 0x49, NP, "CMOVS/CMOVNS Gv,Ev"}, {0x4c, 0x4f, NP, "CMOVL/CMOVGE/CMOVLE/CMOVG Gv,Ev"},
    // The mask-register operations share 0F 41-4B, 90-93 and 98-99 with CMOVcc and SETcc;
    // a legacy prefix there still means the general-purpose instruction.
    {0x41, 0x42, ALL, "CMOVcc Gv,Ev"}, {0x44, 0x47, ALL, "CMOVcc Gv,Ev"},
    {0x4a, 0x4b, ALL, "CMOVcc Gv,Ev"},
    {0x41, 0x41, NP, "CMOVNO/KANDW Gv,Ev v"}, {0x41, 0x41, P66, "CMOVNO/KANDB Gv,Ev v"},
    {0x42, 0x42, NP, "CMOVB/KANDNW Gv,Ev v"}, {0x42, 0x42, P66, "CMOVB/KANDNB Gv,Ev v"},
    {0x44, 0x44, NP, "CMOVE/KNOTW Gv,Ev v"}, {0x44, 0x44, P66, "CMOVE/KNOTB Gv,Ev v"},
    {0x45, 0x45, NP, "CMOVNE/KORW Gv,Ev v"}, {0x45, 0x45, P66, "CMOVNE/KORB Gv,Ev v"},
    {0x46, 0x46, NP, "CMOVBE/KXNORW Gv,Ev v"}, {0x46, 0x46, P66, "CMOVBE/KXNORB Gv,Ev v"},
    {0x47, 0x47, NP, "CMOVA/KXORW Gv,Ev v"}, {0x47, 0x47, P66, "CMOVA/KXORB Gv,Ev v"},
    {0x4a, 0x4a, NP, "CMOVP/KADDW Gv,Ev v"}, {0x4a, 0x4a, P66, "CMOVP/KADDB Gv,Ev v"},
    {0x4b, 0x4b, NP, "CMOVNP/KUNPCKWD Gv,Ev v"}, {0x4b, 0x4b, P66, "CMOVNP/KUNPCKBW Gv,Ev v"},
    {0x50, 0x50, NP, "MOVMSKPS Gy,Ups v"}, {0x50, 0x50, P66, "MOVMSKPD Gy,Upd v"},
    {0x51, 0x51, NP, "SQRTPS Vps,Wps v"}, {0x51, 0x51, P66, "SQRTPD Vpd,Wpd v"},
    {0x51, 0x51, PF3, "SQRTSS Vss,Hss,Wss v"}, {0x51, 0x51, PF2, "SQRTSD Vsd,Hsd,Wsd v"},
    {0x52, 0x52, NP, "RSQRTPS Vps,Wps v"}, {0x52, 0x52, PF3, "RSQRTSS Vss,Hss,Wss v"},
    {0x53, 0x53, NP, "RCPPS Vps,Wps v"}, {0x53, 0x53, PF3, "RCPSS Vss,Hss,Wss v"},
    {0x54, 0x54, NP, "ANDPS Vps,Hps,Wps v"}, {0x54, 0x54, P66, "ANDPD Vpd,Hpd,Wpd v"},
    {0x55, 0x55, NP, "ANDNPS Vps,Hps,Wps v"}, {0x55, 0x55, P66, "ANDNPD Vpd,Hpd,Wpd v"},
    {0x56, 0x56, NP, "ORPS Vps,Hps,Wps v"}, {0x56, 0x56, P66, "ORPD Vpd,Hpd,Wpd v"},
    {0x57, 0x57, NP, "XORPS Vps,Hps,Wps v"}, {0x57, 0x57, P66, "XORPD Vpd,Hpd,Wpd v"},
    {0x58, 0x58, ALL, "ADDPS/PD/SS/SD Vx,Hx,Wx v"},
    {0x59, 0x59, ALL, "MULPS/PD/SS/SD Vx,Hx,Wx v"},
    {0x5a, 0x5a, NP, "CVTPS2PD Vpd,Wps v"}, {0x5a, 0x5a, P66, "CVTPD2PS Vps,Wpd v"},
    {0x5a, 0x5a, PF3, "CVTSS2SD Vsd,Hx,Wss v"}, {0x5a, 0x5a, PF2, "CVTSD2SS Vss,Hx,Wsd v"},
    {0x5b, 0x5b, NP, "CVTDQ2PS Vps,Wdq v"}, {0x5b, 0x5b, P66, "CVTPS2DQ Vdq,Wps v"},
    {0x5b, 0x5b, PF3, "CVTTPS2DQ Vdq,Wps v"},
    {0x5c, 0x5c, ALL, "SUBPS/PD/SS/SD Vx,Hx,Wx v"},
    {0x5d, 0x5d, ALL, "MINPS/PD/SS/SD Vx,Hx,Wx v"},
    {0x5e, 0x5e, ALL, "DIVPS/PD/SS/SD Vx,Hx,Wx v"},
    {0x5f, 0x5f, ALL, "MAXPS/PD/SS/SD Vx,Hx,Wx v"},
    {0x60, 0x6b, NP, "PUNPCK/PCMPGT/PACK Pq,Qd"},
    {0x60, 0x6b, P66, "PUNPCK/PCMPGT/PACK Vx,Hx,Wx v"},
    {0x6c, 0x6d, P66, "PUNPCKLQDQ/PUNPCKHQDQ Vx,Hx,Wx v"},
    {0x6e, 0x6e, NP, "MOVD/MOVQ Pd,Ey"}, {0x6e, 0x6e, P66, "MOVD/MOVQ Vy,Ey v"},
    {0x6f, 0x6f, NP, "MOVQ Pq,Qq"}, {0x6f, 0x6f, P66, "MOVDQA Vx,Wx v"},
    {0x6f, 0x6f, PF3, "MOVDQU Vx,Wx v"}, {0x6f, 0x6f, PF2, "VMOVDQU8/16 Vx,Wx eo"},
    {0x70, 0x70, NP, "PSHUFW Pq,Qq,Ib"}, {0x70, 0x70, P66, "PSHUFD Vx,Wx,Ib v"},
    {0x70, 0x70, PF3, "PSHUFHW Vx,Wx,Ib v"}, {0x70, 0x70, PF2, "PSHUFLW Vx,Wx,Ib v"},
    {0x71, 0x71, NP, "GRP12 rm grp16"},
    {0x72, 0x72, NP, "GRP13 rm grp17"},
    {0x73, 0x73, NP, "GRP14 rm grp18"},
    {0x74, 0x76, NP, "PCMPEQB/W/D Pq,Qq"}, {0x74, 0x76, P66, "PCMPEQB/W/D Vx,Hx,Wx v"},
    {0x77, 0x77, NP, "EMMS/VZEROUPPER/VZEROALL v"},
    // With 0x66 and 0xf2 the legacy encodings are the imm8,imm8 forms of EXTRQ and
    // INSERTQ, the EVEX encodings conversions without immediate.
    {0x78, 0x78, NP, "VMREAD/VCVTTPS2UDQ Ey,Gy v"},
    {0x78, 0x78, P66, "EXTRQ/VCVTTPS2UQQ Vx,Wx,Ib,Ib eo li"},
    {0x78, 0x78, PF3, "VCVTTSS2USI Gy,Wss eo"},
    {0x78, 0x78, PF2, "INSERTQ/VCVTTSD2USI Gy,Wsd,Ib,Ib eo li"},
    {0x79, 0x79, NP, "VMWRITE/VCVTPS2UDQ Gy,Ey v"}, {0x79, 0x79, P66, "EXTRQ/VCVTPS2UQQ Vx,Wx v"},
    {0x79, 0x79, PF3, "VCVTSS2USI Gy,Wss eo"}, {0x79, 0x79, PF2, "INSERTQ/VCVTSD2USI Vx,Wx v"},
    {0x7a, 0x7a, P66, "VCVTTPS2QQ Vx,Wx eo"}, {0x7a, 0x7a, PF3, "VCVTUDQ2PD Vx,Wx eo"},
    {0x7a, 0x7a, PF2, "VCVTUDQ2PS Vx,Wx eo"},
    {0x7b, 0x7b, P66, "VCVTPS2QQ Vx,Wx eo"}, {0x7b, 0x7b, PF3, "VCVTUSI2SS Vx,Hx,Ey eo"},
    {0x7b, 0x7b, PF2, "VCVTUSI2SD Vx,Hx,Ey eo"},
    {0x7c, 0x7c, P66, "HADDPD Vpd,Hpd,Wpd v"}, {0x7c, 0x7c, PF2, "HADDPS Vps,Hps,Wps v"},
    {0x7d, 0x7d, P66, "HSUBPD Vpd,Hpd,Wpd v"}, {0x7d, 0x7d, PF2, "HSUBPS Vps,Hps,Wps v"},
    {0x7e, 0x7e, NP, "MOVD/MOVQ Ey,Pd"}, {0x7e, 0x7e, P66, "MOVD/MOVQ Ey,Vy v"},
    {0x7e, 0x7e, PF3, "MOVQ Vq,Wq v"},
    {0x7f, 0x7f, NP, "MOVQ Qq,Pq"}, {0x7f, 0x7f, P66, "MOVDQA Wx,Vx v"},
    {0x7f, 0x7f, PF3, "MOVDQU Wx,Vx v"}, {0x7f, 0x7f, PF2, "VMOVDQU8/16 Wx,Vx eo"},
    {0x80, 0x8f, NP, "Jcc Jz f64"},
    {0x94, 0x97, NP, "SETE/SETNE/SETBE/SETA Eb"}, {0x9a, 0x9f, NP, "SETP/SETNP/SETL/SETGE/SETLE/SETG Eb"},
    {0x90, 0x93, ALL, "SETcc Eb"}, {0x98, 0x99, ALL, "SETcc Eb"},
    {0x90, 0x90, NP, "SETO/KMOVW Eb v"}, {0x90, 0x90, P66, "SETO/KMOVB Eb v"},
    {0x91, 0x91, NP, "SETNO/KMOVW Eb v"}, {0x91, 0x91, P66, "SETNO/KMOVB Eb v"},
    {0x92, 0x92, NP, "SETB/KMOVW Eb v"}, {0x92, 0x92, P66, "SETB/KMOVB Eb v"},
    {0x92, 0x92, PF2, "SETB/KMOVD Eb v"},
    {0x93, 0x93, NP, "SETAE/KMOVW Eb v"}, {0x93, 0x93, P66, "SETAE/KMOVB Eb v"},
    {0x93, 0x93, PF2, "SETAE/KMOVD Eb v"},
    {0x98, 0x98, NP, "SETS/KORTESTW Eb v"}, {0x98, 0x98, P66, "SETS/KORTESTB Eb v"},
    {0x99, 0x99, NP, "SETNS/KTESTW Eb v"}, {0x99, 0x99, P66, "SETNS/KTESTB Eb v"},
    {0xa0, 0xa0, NP, "PUSH FS d64"},    {0xa1, 0xa1, NP, "POP FS d64"},
    {0xa2, 0xa2, NP, "CPUID"},          {0xa3, 0xa3, NP, "BT Ev,Gv"},
    {0xa4, 0xa4, NP, "SHLD Ev,Gv,Ib"},  {0xa5, 0xa5, NP, "SHLD Ev,Gv,CL"},
    {0xa6, 0xa6, NP, "PADLOCK rm grp19"}, {0xa7, 0xa7, NP, "PADLOCK rm grp20"},
    {0xa8, 0xa8, NP, "PUSH GS d64"},    {0xa9, 0xa9, NP, "POP GS d64"},
    {0xaa, 0xaa, NP, "RSM"},            {0xab, 0xab, NP, "BTS Ev,Gv"},
    {0xac, 0xac, NP, "SHRD Ev,Gv,Ib"},  {0xad, 0xad, NP, "SHRD Ev,Gv,CL"},
    {0xae, 0xae, NP, "GRP15 rm grp21"}, {0xaf, 0xaf, NP, "IMUL Gv,Ev"},
    {0xb0, 0xb0, NP, "CMPXCHG Eb,Gb"},  {0xb1, 0xb1, NP, "CMPXCHG Ev,Gv"},
    {0xb2, 0xb2, NP, "LSS Gv,Mp"},      {0xb3, 0xb3, NP, "BTR Ev,Gv"},
    {0xb4, 0xb4, NP, "LFS Gv,Mp"},      {0xb5, 0xb5, NP, "LGS Gv,Mp"},
    {0xb6, 0xb6, NP, "MOVZX Gv,Eb"},    {0xb7, 0xb7, NP, "MOVZX Gv,Ew"},
    {0xb8, 0xb8, NP, "JMPE"},           {0xb8, 0xb8, PF3, "POPCNT Gv,Ev"},
    {0xb9, 0xb9, NP, "GRP10/UD1 Gv,Ev grp22"},
    {0xba, 0xba, NP, "GRP8 Ev,Ib grp23"},
    {0xbb, 0xbb, NP, "BTC Ev,Gv"},
    {0xbc, 0xbc, ALL, "BSF Gv,Ev"},     {0xbc, 0xbc, PF3, "TZCNT Gv,Ev"},
    {0xbd, 0xbd, ALL, "BSR Gv,Ev"},     {0xbd, 0xbd, PF3, "LZCNT Gv,Ev"},
    {0xbe, 0xbe, NP, "MOVSX Gv,Eb"},    {0xbf, 0xbf, NP, "MOVSX Gv,Ew"},
    {0xc0, 0xc0, NP, "XADD Eb,Gb"},     {0xc1, 0xc1, NP, "XADD Ev,Gv"},
    {0xc2, 0xc2, ALL, "CMPPS/PD/SS/SD Vx,Hx,Wx,Ib v"},
    {0xc3, 0xc3, NP, "MOVNTI My,Gy"},
    {0xc4, 0xc4, NP, "PINSRW Pq,Ry,Ib"}, {0xc4, 0xc4, P66, "PINSRW Vdq,Hdq,Ry,Ib v"},
    {0xc5, 0xc5, NP, "PEXTRW Gd,Nq,Ib"}, {0xc5, 0xc5, P66, "PEXTRW Gd,Udq,Ib v"},
    {0xc6, 0xc6, NP, "SHUFPS Vps,Hps,Wps,Ib v"}, {0xc6, 0xc6, P66, "SHUFPD Vpd,Hpd,Wpd,Ib v"},
    {0xc7, 0xc7, NP, "GRP9 rm grp24"},
    {0xc8, 0xcf, NP, "BSWAP"},
    {0xd0, 0xd0, P66, "ADDSUBPD Vpd,Hpd,Wpd v"}, {0xd0, 0xd0, PF2, "ADDSUBPS Vps,Hps,Wps v"},
    {0xd1, 0xd5, NP, "PSRL/PADDQ/PMULLW Pq,Qq"}, {0xd1, 0xd5, P66, "PSRL/PADDQ/PMULLW Vx,Hx,Wx v"},
    {0xd6, 0xd6, P66, "MOVQ Wq,Vq v"}, {0xd6, 0xd6, PF3, "MOVQ2DQ Vdq,Nq"},
    {0xd6, 0xd6, PF2, "MOVDQ2Q Pq,Uq"},
    {0xd7, 0xd7, ALL, "PMOVMSKB Gd,Nq"}, {0xd7, 0xd7, P66, "PMOVMSKB Gd,Ux v"},
    {0xd8, 0xdf, NP, "PSUBUS/PMINUB/PAND/PADDUS/PMAXUB/PANDN Pq,Qq"},
    {0xd8, 0xdf, P66, "PSUBUS/PMINUB/PAND/PADDUS/PMAXUB/PANDN Vx,Hx,Wx v"},
    {0xe0, 0xe5, NP, "PAVG/PSRA/PMULH Pq,Qq"}, {0xe0, 0xe5, P66, "PAVG/PSRA/PMULH Vx,Hx,Wx v"},
    {0xe6, 0xe6, P66, "CVTTPD2DQ Vx,Wpd v"}, {0xe6, 0xe6, PF3, "CVTDQ2PD Vx,Wpd v"},
    {0xe6, 0xe6, PF2, "CVTPD2DQ Vx,Wpd v"},
    {0xe7, 0xe7, NP, "MOVNTQ Mq,Pq"}, {0xe7, 0xe7, P66, "MOVNTDQ Mx,Vx v"},
    {0xe8, 0xef, NP, "PSUBS/PMINSW/POR/PADDS/PMAXSW/PXOR Pq,Qq"},
    {0xe8, 0xef, P66, "PSUBS/PMINSW/POR/PADDS/PMAXSW/PXOR Vx,Hx,Wx v"},
    {0xf0, 0xf0, PF2, "LDDQU Vx,Mx v"},
    {0xf1, 0xf6, NP, "PSLL/PMULUDQ/PMADDWD/PSADBW Pq,Qq"},
    {0xf1, 0xf6, P66, "PSLL/PMULUDQ/PMADDWD/PSADBW Vx,Hx,Wx v"},
    {0xf7, 0xf7, NP, "MASKMOVQ Pq,Nq"}, {0xf7, 0xf7, P66, "MASKMOVDQU Vdq,Udq v"},
    {0xf8, 0xfe, NP, "PSUB/PADD Pq,Qq"}, {0xf8, 0xfe, P66, "PSUB/PADD Vx,Hx,Wx v"},
    {0xff, 0xff, NP, "UD0 Gv,Ev"},
};
// clang-format on

// ---------------------------------------------------------------------------------------
// Three-byte map 0F 38 xx; also VEX/EVEX map 2.
// clang-format off
constexpr opcode_line map_0f38_lines[] = {
    {0x00, 0x0b, NP, "PSHUFB/PHADD/PMADDUBSW/PHSUB/PSIGN/PMULHRSW Pq,Qq"},
    {0x00, 0x0b, P66, "PSHUFB/PHADD/PMADDUBSW/PHSUB/PSIGN/PMULHRSW Vx,Hx,Wx v"},
    {0x0c, 0x0f, P66, "VPERMILPS/VPERMILPD/VTESTPS/VTESTPD Vx,Hx,Wx vo"},
    {0x10, 0x10, P66, "PBLENDVB/VPSRLVW Vdq,Wdq v"}, {0x10, 0x10, PF3, "VPMOVUSWB Wx,Vx eo"},
    {0x11, 0x11, P66, "VPSRAVW Vx,Hx,Wx eo"}, {0x11, 0x11, PF3, "VPMOVUSDB Wx,Vx eo"},
    {0x12, 0x12, P66, "VPSLLVW Vx,Hx,Wx eo"}, {0x12, 0x12, PF3, "VPMOVUSQB Wx,Vx eo"},
    {0x13, 0x13, P66, "VCVTPH2PS Vx,Wx vo"}, {0x13, 0x13, PF3, "VPMOVUSDW Wx,Vx eo"},
    {0x14, 0x14, P66, "BLENDVPS/VPRORVD Vdq,Wdq v"}, {0x14, 0x14, PF3, "VPMOVUSQW Wx,Vx eo"},
    {0x15, 0x15, P66, "BLENDVPD/VPROLVD Vdq,Wdq v"}, {0x15, 0x15, PF3, "VPMOVUSQD Wx,Vx eo"},
    {0x16, 0x16, P66, "VPERMPS Vqq,Hqq,Wqq vo"},
    {0x17, 0x17, P66, "PTEST Vx,Wx v"},
    {0x18, 0x1a, P66, "VBROADCASTSS/SD/F128 Vx,Wx vo"},
    {0x1b, 0x1b, P66, "VBROADCASTF32X8 Vx,Mx eo"},
    {0x1c, 0x1e, NP, "PABSB/W/D Pq,Qq"}, {0x1c, 0x1e, P66, "PABSB/W/D Vx,Wx v"},
    {0x1f, 0x1f, P66, "VPABSQ Vx,Wx eo"},
    {0x20, 0x25, P66, "PMOVSX Vx,Ux v"}, {0x20, 0x25, PF3, "VPMOVS Wx,Vx eo"},
    {0x26, 0x27, P66, "VPTESTM Vk,Hx,Wx eo"}, {0x26, 0x27, PF3, "VPTESTNM Vk,Hx,Wx eo"},
    {0x28, 0x28, P66, "PMULDQ Vx,Hx,Wx v"}, {0x28, 0x28, PF3, "VPMOVM2B Vx,Uk eo"},
    {0x29, 0x29, P66, "PCMPEQQ Vx,Hx,Wx v"}, {0x29, 0x29, PF3, "VPMOVB2M Vk,Ux eo"},
    {0x2a, 0x2a, P66, "MOVNTDQA Vx,Mx v"}, {0x2a, 0x2a, PF3, "VPBROADCASTMB2Q Vx,Uk eo"},
    {0x2b, 0x2b, P66, "PACKUSDW Vx,Hx,Wx v"},
    {0x2c, 0x2f, P66, "VMASKMOV/VSCALEF Vx,Hx,Mx vo"},
    {0x30, 0x35, P66, "PMOVZX Vx,Ux v"}, {0x30, 0x35, PF3, "VPMOV Wx,Vx eo"},
    {0x36, 0x36, P66, "VPERMD Vqq,Hqq,Wqq vo"},
    {0x37, 0x37, P66, "PCMPGTQ Vx,Hx,Wx v"},
    {0x38, 0x38, P66, "PMINSB Vx,Hx,Wx v"}, {0x38, 0x38, PF3, "VPMOVM2D Vx,Uk eo"},
    {0x39, 0x39, P66, "PMINSD Vx,Hx,Wx v"}, {0x39, 0x39, PF3, "VPMOVD2M Vk,Ux eo"},
    {0x3a, 0x3a, P66, "PMINUW Vx,Hx,Wx v"}, {0x3a, 0x3a, PF3, "VPBROADCASTMW2D Vx,Uk eo"},
    {0x3b, 0x3f, P66, "PMINUD/PMAXSB/PMAXSD/PMAXUW/PMAXUD Vx,Hx,Wx v"},
    {0x40, 0x40, P66, "PMULLD Vx,Hx,Wx v"},
    {0x41, 0x41, P66, "PHMINPOSUW Vdq,Wdq v"},
    {0x42, 0x44, P66, "VGETEXPPS/VGETEXPSS/VPLZCNTD Vx,Wx eo"},
    {0x45, 0x47, P66, "VPSRLVD/VPSRAVD/VPSLLVD Vx,Hx,Wx vo"},
    {0x49, 0x49, NP, "LDTILECFG/TILERELEASE rm vo"}, {0x49, 0x49, P66, "STTILECFG rm vo"},
    {0x49, 0x49, PF2, "TILEZERO rm vo"},
    {0x4b, 0x4b, P66, "TILELOADDT1 rm vo"}, {0x4b, 0x4b, PF3, "TILESTORED rm vo"},
    {0x4b, 0x4b, PF2, "TILELOADD rm vo"},
    {0x4c, 0x4f, P66, "VRCP14/VRSQRT14 Vx,Hx,Wx eo"},
    {0x50, 0x51, ALL, "VPDPBUSD/VPDPBUSDS/VPDPB Vx,Hx,Wx vo"},
    {0x52, 0x53, P66, "VPDPWSSD/VPDPWSSDS Vx,Hx,Wx vo"},
    {0x52, 0x53, PF2, "VP4DPWSSD Vx,Hx,Mx eo"},
    {0x52, 0x52, PF3, "VDPBF16PS Vx,Hx,Wx eo"},
    {0x54, 0x55, P66, "VPOPCNT Vx,Wx eo"},
    {0x58, 0x5a, P66, "VPBROADCASTD/Q/I128 Vx,Wx vo"},
    {0x5b, 0x5b, P66, "VBROADCASTI32X8 Vx,Mx eo"},
    {0x5c, 0x5c, PF3, "TDPBF16PS rm vo"},
    {0x5e, 0x5e, ALL, "TDPB rm vo"},
    {0x62, 0x63, P66, "VPEXPAND/VPCOMPRESS Vx,Wx eo"},
    {0x64, 0x66, P66, "VPBLENDM/VBLENDMPS Vx,Hx,Wx eo"},
    {0x68, 0x68, PF2, "VP2INTERSECTD Vk,Hx,Wx eo"},
    {0x70, 0x71, P66, "VPSHLDV Vx,Hx,Wx eo"},
    {0x72, 0x72, P66, "VPSHRDVW Vx,Hx,Wx eo"}, {0x72, 0x72, PF3, "VCVTNEPS2BF16 Vx,Wx vo"},
    {0x72, 0x72, PF2, "VCVTNE2PS2BF16 Vx,Hx,Wx eo"},
    {0x73, 0x73, P66, "VPSHRDVD Vx,Hx,Wx eo"},
    {0x75, 0x77, P66, "VPERMI2 Vx,Hx,Wx eo"},
    {0x78, 0x79, P66, "VPBROADCASTB/W Vx,Wx vo"},
    {0x7a, 0x7c, P66, "VPBROADCAST Vx,Ry eo"},
    {0x7d, 0x7f, P66, "VPERMT2 Vx,Hx,Wx eo"},
    {0x80, 0x82, P66, "INVEPT/INVVPID/INVPCID Gy,Mdq"},
    {0x83, 0x83, P66, "VPMULTISHIFTQB Vx,Hx,Wx eo"},
    {0x88, 0x8b, P66, "VEXPAND/VCOMPRESS Vx,Wx eo"},
    {0x8c, 0x8c, P66, "VPMASKMOVD/Q Vx,Hx,Mx vo"},
    {0x8d, 0x8d, P66, "VPERMB/W Vx,Hx,Wx eo"},
    {0x8e, 0x8e, P66, "VPMASKMOVD/Q Mx,Vx,Hx vo"},
    {0x8f, 0x8f, P66, "VPSHUFBITQMB Vk,Hx,Wx eo"},
    {0x90, 0x93, P66, "VPGATHER/VGATHER Vx,Hx,Mx vo"},
    {0x96, 0x9f, P66, "VFMADDSUB/VFMSUBADD/VFMADD/VFMSUB/VFNMADD/VFNMSUB Vx,Hx,Wx vo"},
    {0x9a, 0x9b, PF2, "V4FMADDPS/SS Vx,Hx,Mx eo"},
    {0xa0, 0xa3, P66, "VPSCATTER/VSCATTER Mx,Vx eo"},
    {0xa6, 0xaf, P66, "VFMADDSUB/VFMSUBADD/VFMADD/VFMSUB/VFNMADD/VFNMSUB Vx,Hx,Wx vo"},
    {0xaa, 0xab, PF2, "V4FNMADDPS/SS Vx,Hx,Mx eo"},
    {0xb0, 0xb0, ALL, "VCVTNEO/VCVTNEE Vx,Mx vo"},
    {0xb1, 0xb1, P66, "VBCSTNESH2PS Vx,Mw vo"}, {0xb1, 0xb1, PF3, "VBCSTNEBF162PS Vx,Mw vo"},
    {0xb4, 0xb5, P66, "VPMADD52LUQ/HUQ Vx,Hx,Wx vo"},
    {0xb6, 0xbf, P66, "VFMADDSUB/VFMSUBADD/VFMADD/VFMSUB/VFNMADD/VFNMSUB Vx,Hx,Wx vo"},
    {0xc4, 0xc4, P66, "VPCONFLICT Vx,Wx eo"},
    {0xc6, 0xc6, NP, "GRP18 rm grp25"},
    {0xc7, 0xc7, NP, "GRP19 rm grp26"},
    {0xc8, 0xc8, NP, "SHA1NEXTE Vdq,Wdq"}, {0xc8, 0xc8, P66, "VEXP2PS/PD Vx,Wx eo"},
    {0xc9, 0xc9, NP, "SHA1MSG1 Vdq,Wdq"},
    {0xca, 0xca, NP, "SHA1MSG2 Vdq,Wdq"}, {0xca, 0xca, P66, "VRCP28PS/PD Vx,Wx eo"},
    {0xcb, 0xcb, NP, "SHA256RNDS2 Vdq,Wdq"}, {0xcb, 0xcb, P66, "VRCP28SS/SD Vx,Hx,Wx eo"},
    {0xcc, 0xcc, NP, "SHA256MSG1 Vdq,Wdq"}, {0xcc, 0xcc, P66, "VRSQRT28PS/PD Vx,Wx eo"},
    {0xcd, 0xcd, NP, "SHA256MSG2 Vdq,Wdq"}, {0xcd, 0xcd, P66, "VRSQRT28SS/SD Vx,Hx,Wx eo"},
    {0xcf, 0xcf, P66, "GF2P8MULB Vx,Hx,Wx v"},
    {0xd2, 0xd3, N66, "VPDPWUUD/VPDPWUSD Vx,Hx,Wx vo"},
    {0xd2, 0xd3, PF3, "VPDPWSUD Vx,Hx,Wx vo"},
    {0xda, 0xda, ALL, "SM3MSG/SM4KEY4/SM4RNDS4 Vx,Hx,Wx vo"},
    {0xd8, 0xd8, PF3, "AESENCWIDE/AESDECWIDE rm"},
    {0xdb, 0xdb, P66, "AESIMC Vdq,Wdq v"},
    {0xdc, 0xdf, P66, "AESENC/AESENCLAST/AESDEC/AESDECLAST Vx,Hx,Wx v"},
    {0xdc, 0xdf, PF3, "AESENC128KL/AESDEC128KL/AESENC256KL/AESDEC256KL Vdq,M"},
    {0xe0, 0xef, P66, "CMPccXADD My,Gy,By vo"},
    {0xf0, 0xf0, NP, "MOVBE Gy,My"}, {0xf0, 0xf0, P66, "MOVBE Gw,Mw"},
    {0xf0, 0xf0, PF2, "CRC32 Gd,Eb"},
    {0xf1, 0xf1, NP, "MOVBE My,Gy"}, {0xf1, 0xf1, P66, "MOVBE Mw,Gw"},
    {0xf1, 0xf1, PF2, "CRC32 Gd,Ey"},
    {0xf2, 0xf2, NP, "ANDN Gy,By,Ey vo"},
    {0xf3, 0xf3, NP, "GRP17 rm vo grp27"},
    {0xf5, 0xf5, NP, "BZHI Gy,Ey,By vo"}, {0xf5, 0xf5, P66, "WRUSS My,Gy"},
    {0xf5, 0xf5, PF3, "PEXT Gy,By,Ey vo"}, {0xf5, 0xf5, PF2, "PDEP Gy,By,Ey vo"},
    {0xf6, 0xf6, NP, "WRSS My,Gy"}, {0xf6, 0xf6, P66, "ADCX Gy,Ey"},
    {0xf6, 0xf6, PF3, "ADOX Gy,Ey"}, {0xf6, 0xf6, PF2, "MULX By,Gy,Ey vo"},
    {0xf7, 0xf7, NP, "BEXTR Gy,Ey,By vo"}, {0xf7, 0xf7, P66, "SHLX Gy,Ey,By vo"},
    {0xf7, 0xf7, PF3, "SARX Gy,Ey,By vo"}, {0xf7, 0xf7, PF2, "SHRX Gy,Ey,By vo"},
    {0xf8, 0xf8, P66, "MOVDIR64B Gv,M"}, {0xf8, 0xf8, PF3, "ENQCMDS Gv,M"},
    {0xf8, 0xf8, PF2, "ENQCMD Gv,M"},
    {0xf9, 0xf9, NP, "MOVDIRI My,Gy"},
    {0xfa, 0xfb, PF3, "ENCODEKEY128/256 Gd,Ud"},
    {0xfc, 0xfc, ALL, "AADD/AAND/AXOR/AOR My,Gy"},
};
// clang-format on

// ---------------------------------------------------------------------------------------
// Three-byte map 0F 3A xx; also VEX/EVEX map 3. Every opcode takes an immediate byte.
// clang-format off
constexpr opcode_line map_0f3a_lines[] = {
    {0x00, 0x02, P66, "VPERMQ/VPERMPD/VPBLENDD Vx,Wx,Ib vo"},
    {0x03, 0x03, P66, "VALIGND/Q Vx,Hx,Wx,Ib eo"},
    {0x04, 0x06, P66, "VPERMILPS/VPERMILPD/VPERM2F128 Vx,Wx,Ib vo"},
    {0x08, 0x08, NP, "VRNDSCALEPH Vx,Wx,Ib eo"}, {0x08, 0x08, P66, "ROUNDPS Vx,Wx,Ib v"},
    {0x09, 0x09, P66, "ROUNDPD Vx,Wx,Ib v"},
    {0x0a, 0x0a, NP, "VRNDSCALESH Vx,Hx,Wx,Ib eo"}, {0x0a, 0x0a, P66, "ROUNDSS Vss,Wss,Ib v"},
    {0x0b, 0x0b, P66, "ROUNDSD Vsd,Wsd,Ib v"},
    {0x0c, 0x0e, P66, "BLENDPS/BLENDPD/PBLENDW Vx,Hx,Wx,Ib v"},
    {0x0f, 0x0f, NP, "PALIGNR Pq,Qq,Ib"}, {0x0f, 0x0f, P66, "PALIGNR Vx,Hx,Wx,Ib v"},
    {0x14, 0x17, P66, "PEXTRB/PEXTRW/PEXTRD/EXTRACTPS Ed,Vdq,Ib v"},
    {0x18, 0x19, P66, "VINSERTF128/VEXTRACTF128 Vqq,Hqq,Wqq,Ib vo"},
    {0x1a, 0x1b, P66, "VINSERTF32X8/VEXTRACTF32X8 Vx,Hx,Wx,Ib eo"},
    {0x1d, 0x1d, P66, "VCVTPS2PH Wx,Vx,Ib vo"},
    {0x1e, 0x1f, P66, "VPCMPUD/VPCMPD Vk,Hx,Wx,Ib eo"},
    {0x20, 0x22, P66, "PINSRB/INSERTPS/PINSRD Vdq,Hdq,Ey,Ib v"},
    {0x23, 0x23, P66, "VSHUFF32X4 Vx,Hx,Wx,Ib eo"},
    {0x25, 0x25, P66, "VPTERNLOG Vx,Hx,Wx,Ib eo"},
    {0x26, 0x27, N66, "VGETMANT Vx,Wx,Ib eo"},
    {0x30, 0x33, P66, "KSHIFTR/KSHIFTL Vk,Uk,Ib vo"},
    {0x38, 0x39, P66, "VINSERTI128/VEXTRACTI128 Vqq,Hqq,Wqq,Ib vo"},
    {0x3a, 0x3b, P66, "VINSERTI32X8/VEXTRACTI32X8 Vx,Hx,Wx,Ib eo"},
    {0x3e, 0x3f, P66, "VPCMPUB/VPCMPB Vk,Hx,Wx,Ib eo"},
    {0x40, 0x42, P66, "DPPS/DPPD/MPSADBW Vx,Hx,Wx,Ib v"},
    {0x43, 0x43, P66, "VSHUFI32X4 Vx,Hx,Wx,Ib eo"},
    {0x44, 0x44, P66, "PCLMULQDQ Vdq,Hdq,Wdq,Ib v"},
    {0x46, 0x46, P66, "VPERM2I128 Vqq,Hqq,Wqq,Ib vo"},
    {0x48, 0x49, P66, "VPERMIL2PS/PD Vx,Hx,Wx,Lx vo"},
    {0x4a, 0x4c, P66, "VBLENDVPS/VBLENDVPD/VPBLENDVB Vx,Hx,Wx,Lx vo"},
    {0x50, 0x51, P66, "VRANGE Vx,Hx,Wx,Ib eo"},
    {0x54, 0x55, P66, "VFIXUPIMM Vx,Hx,Wx,Ib eo"},
    {0x56, 0x57, N66, "VREDUCE Vx,Wx,Ib eo"},
    {0x5c, 0x5f, P66, "VFMADDSUB/VFMSUBADD Vx,Hx,Wx,Lx vo"},
    {0x60, 0x63, P66, "PCMPESTRM/PCMPESTRI/PCMPISTRM/PCMPISTRI Vdq,Wdq,Ib v"},
    {0x66, 0x67, N66, "VFPCLASS Vk,Wx,Ib eo"},
    {0x68, 0x6f, P66, "VFMADD/VFMSUB Vx,Hx,Wx,Lx vo"},
    {0x70, 0x73, P66, "VPSHLD/VPSHRD Vx,Hx,Wx,Ib eo"},
    {0x78, 0x7f, P66, "VFNMADD/VFNMSUB Vx,Hx,Wx,Lx vo"},
    {0xc2, 0xc2, NP, "VCMPPH Vk,Hx,Wx,Ib eo"}, {0xc2, 0xc2, PF3, "VCMPSH Vk,Hx,Wx,Ib eo"},
    {0xcc, 0xcc, NP, "SHA1RNDS4 Vdq,Wdq,Ib"},
    {0xce, 0xcf, P66, "GF2P8AFFINEQB/GF2P8AFFINEINVQB Vx,Hx,Wx,Ib v"},
    {0xde, 0xde, P66, "VSM3RNDS2 Vdq,Hdq,Wdq,Ib vo"},
    {0xdf, 0xdf, P66, "AESKEYGENASSIST Vdq,Wdq,Ib v"},
    {0xf0, 0xf0, PF3, "HRESET rm Ib"},
    {0xf0, 0xf0, PF2, "RORX Gy,Ey,Ib vo"},
};
// clang-format on

// ---------------------------------------------------------------------------------------
// EVEX map 4: the legacy integer instructions with the extended registers, new data
// destination and flag suppression. 0x66 is their operand-size prefix, given by pp.
// clang-format off
constexpr opcode_line map4_lines[] = {
    {0x00, 0x00, N66, "ADD Eb,Gb eo"},  {0x01, 0x01, N66, "ADD Ev,Gv eo pp"},
    {0x02, 0x02, N66, "ADD Gb,Eb eo"},  {0x03, 0x03, N66, "ADD Gv,Ev eo pp"},
    {0x08, 0x08, N66, "OR Eb,Gb eo"},   {0x09, 0x09, N66, "OR Ev,Gv eo pp"},
    {0x0a, 0x0a, N66, "OR Gb,Eb eo"},   {0x0b, 0x0b, N66, "OR Gv,Ev eo pp"},
    {0x10, 0x10, N66, "ADC Eb,Gb eo"},  {0x11, 0x11, N66, "ADC Ev,Gv eo pp"},
    {0x12, 0x12, N66, "ADC Gb,Eb eo"},  {0x13, 0x13, N66, "ADC Gv,Ev eo pp"},
    {0x18, 0x18, N66, "SBB Eb,Gb eo"},  {0x19, 0x19, N66, "SBB Ev,Gv eo pp"},
    {0x1a, 0x1a, N66, "SBB Gb,Eb eo"},  {0x1b, 0x1b, N66, "SBB Gv,Ev eo pp"},
    {0x20, 0x20, N66, "AND Eb,Gb eo"},  {0x21, 0x21, N66, "AND Ev,Gv eo pp"},
    {0x22, 0x22, N66, "AND Gb,Eb eo"},  {0x23, 0x23, N66, "AND Gv,Ev eo pp"},
    {0x24, 0x24, N66, "SHLD Ev,Gv,Ib eo pp"},
    {0x28, 0x28, N66, "SUB Eb,Gb eo"},  {0x29, 0x29, N66, "SUB Ev,Gv eo pp"},
    {0x2a, 0x2a, N66, "SUB Gb,Eb eo"},  {0x2b, 0x2b, N66, "SUB Gv,Ev eo pp"},
    {0x2c, 0x2c, N66, "SHRD Ev,Gv,Ib eo pp"},
    {0x30, 0x30, N66, "XOR Eb,Gb eo"},  {0x31, 0x31, N66, "XOR Ev,Gv eo pp"},
    {0x32, 0x32, N66, "XOR Gb,Eb eo"},  {0x33, 0x33, N66, "XOR Gv,Ev eo pp"},
    {0x38, 0x38, N66, "CCMPscc Eb,Gb eo"}, {0x39, 0x39, N66, "CCMPscc Ev,Gv eo pp"},
    {0x3a, 0x3a, N66, "CCMPscc Gb,Eb eo"}, {0x3b, 0x3b, N66, "CCMPscc Gv,Ev eo pp"},
    {0x40, 0x4f, N66, "CFCMOVcc Gv,Ev eo pp"},
    {0x60, 0x60, N66, "MOVBE Gv,Ev eo pp"}, {0x61, 0x61, N66, "MOVBE Ev,Gv eo pp"},
    {0x65, 0x65, P66, "WRUSS Ey,Gy eo"},
    {0x66, 0x66, NP, "WRSS Ey,Gy eo"},  {0x66, 0x66, P66, "ADCX Gy,Ey eo"},
    {0x66, 0x66, PF3, "ADOX Gy,Ey eo"},
    {0x69, 0x69, N66, "IMUL Gv,Ev,Iz eo pp"}, {0x6b, 0x6b, N66, "IMUL Gv,Ev,Ib eo pp"},
    {0x80, 0x80, N66, "GRP1 Eb,Ib eo grp1"}, {0x81, 0x81, N66, "GRP1 Ev,Iz eo pp grp1"},
    {0x83, 0x83, N66, "GRP1 Ev,Ib eo pp grp1"},
    {0x84, 0x84, N66, "CTEST Eb,Gb eo"}, {0x85, 0x85, N66, "CTEST Ev,Gv eo pp"},
    {0x88, 0x88, N66, "POPCNT Gv,Ev eo pp"},
    {0x8f, 0x8f, NP, "POP2 Ev eo"},
    {0xa5, 0xa5, N66, "SHLD Ev,Gv,CL eo pp"}, {0xad, 0xad, N66, "SHRD Ev,Gv,CL eo pp"},
    {0xaf, 0xaf, N66, "IMUL Gv,Ev eo pp"},
    {0xc0, 0xc0, N66, "GRP2 Eb,Ib eo grp3"}, {0xc1, 0xc1, N66, "GRP2 Ev,Ib eo pp grp3"},
    {0xd0, 0xd0, N66, "GRP2 Eb,1 eo grp3"}, {0xd1, 0xd1, N66, "GRP2 Ev,1 eo pp grp3"},
    {0xd2, 0xd2, N66, "GRP2 Eb,CL eo grp3"}, {0xd3, 0xd3, N66, "GRP2 Ev,CL eo pp grp3"},
    {0xf0, 0xf0, NP, "CRC32 Gy,Eb eo"}, {0xf0, 0xf0, PF3, "INVEPT Gq,Mdq eo"},
    {0xf1, 0xf1, N66, "CRC32 Gy,Ev eo pp"}, {0xf1, 0xf1, PF3, "INVVPID Gq,Mdq eo"},
    {0xf2, 0xf2, PF3, "INVPCID Gq,Mdq eo"},
    {0xf4, 0xf4, N66, "TZCNT Gv,Ev eo pp"}, {0xf5, 0xf5, N66, "LZCNT Gv,Ev eo pp"},
    {0xf6, 0xf6, N66, "GRP3 Eb eo grp6"}, {0xf7, 0xf7, N66, "GRP3 Ev eo pp grp7"},
    {0xf8, 0xf8, P66, "MOVDIR64B Gv,M eo"}, {0xf8, 0xf8, PF3, "ENQCMDS Gv,M eo"},
    {0xf8, 0xf8, PF2, "ENQCMD Gv,M eo"},
    {0xf9, 0xf9, NP, "MOVDIRI My,Gy eo"},
    {0xfe, 0xfe, N66, "GRP4 Eb eo grp8"}, {0xff, 0xff, N66, "GRP5 Ev eo pp grp9"},
};
// clang-format on

// EVEX map 5: half-precision arithmetic and conversions.
// clang-format off
constexpr opcode_line map5_lines[] = {
    {0x10, 0x11, PF3, "VMOVSH Vx,Hx,Wx eo"},
    {0x1d, 0x1d, N66, "VCVTSS2SH/VCVTPS2PHX Vx,Wx eo"},
    {0x2a, 0x2a, PF3, "VCVTSI2SH Vx,Hx,Ey eo"},
    {0x2c, 0x2d, PF3, "VCVTTSH2SI/VCVTSH2SI Gy,Wx eo"},
    {0x2e, 0x2f, NP, "VUCOMISH/VCOMISH Vx,Wx eo"},
    {0x51, 0x51, NP, "VSQRTPH Vx,Wx eo"}, {0x51, 0x51, PF3, "VSQRTSH Vx,Hx,Wx eo"},
    {0x58, 0x59, NP, "VADDPH/VMULPH Vx,Hx,Wx eo"}, {0x58, 0x59, PF3, "VADDSH/VMULSH Vx,Hx,Wx eo"},
    {0x5a, 0x5a, ALL, "VCVTPH2PD/VCVTPD2PH/VCVTSH2SD/VCVTSD2SH Vx,Wx eo"},
    {0x5b, 0x5b, NP, "VCVTDQ2PH Vx,Wx eo"}, {0x5b, 0x5b, P66, "VCVTPH2DQ Vx,Wx eo"},
    {0x5b, 0x5b, PF3, "VCVTTPH2DQ Vx,Wx eo"},
    {0x5c, 0x5f, NP, "VSUBPH/VMINPH/VDIVPH/VMAXPH Vx,Hx,Wx eo"},
    {0x5c, 0x5f, PF3, "VSUBSH/VMINSH/VDIVSH/VMAXSH Vx,Hx,Wx eo"},
    {0x6e, 0x6e, P66, "VMOVW Vx,Ew eo"},
    {0x74, 0x74, ALL, "VCVTNE Vx,Wx eo"},
    {0x78, 0x79, NP, "VCVTTPH2UDQ/VCVTPH2UDQ Vx,Wx eo"},
    {0x78, 0x79, P66, "VCVTTPH2UQQ/VCVTPH2UQQ Vx,Wx eo"},
    {0x78, 0x79, PF3, "VCVTTSH2USI/VCVTSH2USI Gy,Wx eo"},
    {0x7a, 0x7a, P66, "VCVTTPH2QQ Vx,Wx eo"}, {0x7a, 0x7a, PF2, "VCVTUDQ2PH Vx,Wx eo"},
    {0x7b, 0x7b, P66, "VCVTPH2QQ Vx,Wx eo"}, {0x7b, 0x7b, PF3, "VCVTUSI2SH Vx,Hx,Ey eo"},
    {0x7c, 0x7c, N66, "VCVTTPH2UW/VCVTTPH2W Vx,Wx eo"},
    {0x7d, 0x7d, ALL, "VCVTPH2UW/VCVTPH2W/VCVTW2PH/VCVTUW2PH Vx,Wx eo"},
    {0x7e, 0x7e, P66, "VMOVW Ew,Vx eo"},
};
// clang-format on

// EVEX map 6: half-precision fused multiply-add and the remaining FP16 operations.
// clang-format off
constexpr opcode_line map6_lines[] = {
    {0x13, 0x13, NP, "VCVTSH2SS Vx,Hx,Wx eo"}, {0x13, 0x13, P66, "VCVTPH2PSX Vx,Wx eo"},
    {0x2c, 0x2d, P66, "VSCALEFPH/SH Vx,Hx,Wx eo"},
    {0x42, 0x43, P66, "VGETEXPPH/SH Vx,Wx eo"},
    {0x4c, 0x4f, P66, "VRCPPH/VRCPSH/VRSQRTPH/VRSQRTSH Vx,Hx,Wx eo"},
    {0x56, 0x57, PF3, "VFMADDCPH/SH Vx,Hx,Wx eo"}, {0x56, 0x57, PF2, "VFCMADDCPH/SH Vx,Hx,Wx eo"},
    {0x96, 0x9f, P66, "VFMADDSUB/VFMSUBADD/VFMADD/VFMSUB/VFNMADD/VFNMSUB PH/SH Vx,Hx,Wx eo"},
    {0xa6, 0xaf, P66, "VFMADDSUB/VFMSUBADD/VFMADD/VFMSUB/VFNMADD/VFNMSUB PH/SH Vx,Hx,Wx eo"},
    {0xb6, 0xbf, P66, "VFMADDSUB/VFMSUBADD/VFMADD/VFMSUB/VFNMADD/VFNMSUB PH/SH Vx,Hx,Wx eo"},
    {0xd6, 0xd7, PF3, "VFMULCPH/SH Vx,Hx,Wx eo"}, {0xd6, 0xd7, PF2, "VFCMULCPH/SH Vx,Hx,Wx eo"},
};
// clang-format on

// VEX map 7: the immediate forms of the user MSR instructions.
// clang-format off
constexpr opcode_line map7_lines[] = {
    {0xf8, 0xf8, PF3, "UWRMSR Id,Rq vo"},
    {0xf8, 0xf8, PF2, "URDMSR Rq,Id vo"},
};
// clang-format on

// XOP maps 8, 9 and 10 (AMD): every opcode has a ModRM byte; map 8 takes an immediate
// byte, map 9 none, map 10 four bytes.
// clang-format off
constexpr opcode_line xop_map8_lines[] = {
    {0x85, 0x87, NP, "VPMACSSWW/VPMACSSWD/VPMACSSDQL Vx,Hx,Wx,Lx vo"},
    {0x8e, 0x8f, NP, "VPMACSSDD/VPMACSSDQH Vx,Hx,Wx,Lx vo"},
    {0x95, 0x97, NP, "VPMACSWW/VPMACSWD/VPMACSDQL Vx,Hx,Wx,Lx vo"},
    {0x9e, 0x9f, NP, "VPMACSDD/VPMACSDQH Vx,Hx,Wx,Lx vo"},
    {0xa2, 0xa3, NP, "VPCMOV/VPPERM Vx,Hx,Wx,Lx vo"},
    {0xa6, 0xa6, NP, "VPMADCSSWD Vx,Hx,Wx,Lx vo"},
    {0xb6, 0xb6, NP, "VPMADCSWD Vx,Hx,Wx,Lx vo"},
    {0xc0, 0xc3, NP, "VPROTB/W/D/Q Vx,Wx,Ib vo"},
    {0xcc, 0xcf, NP, "VPCOMB/W/D/Q Vx,Hx,Wx,Ib vo"},
    {0xec, 0xef, NP, "VPCOMUB/UW/UD/UQ Vx,Hx,Wx,Ib vo"},
};
constexpr opcode_line xop_map9_lines[] = {
    {0x01, 0x01, NP, "BLCFILL/BLSFILL/BLCS/TZMSK/BLCIC/BLSIC/T1MSKC By,Ey vo"},
    {0x02, 0x02, NP, "BLCMSK/BLCI By,Ey vo"},
    {0x12, 0x12, NP, "LLWPCB/SLWPCB Ry vo"},
    {0x80, 0x83, NP, "VFRCZPS/PD/SS/SD Vx,Wx vo"},
    {0x90, 0x9b, NP, "VPROT/VPSHL/VPSHA Vx,Wx,Hx vo"},
    {0xc1, 0xc3, NP, "VPHADDBW/BD/BQ Vx,Wx vo"},
    {0xc6, 0xc7, NP, "VPHADDWD/WQ Vx,Wx vo"},
    {0xcb, 0xcb, NP, "VPHADDDQ Vx,Wx vo"},
    {0xd1, 0xd3, NP, "VPHADDUBW/UBD/UBQ Vx,Wx vo"},
    {0xd6, 0xd7, NP, "VPHADDUWD/UWQ Vx,Wx vo"},
    {0xdb, 0xdb, NP, "VPHADDUDQ Vx,Wx vo"},
    {0xe1, 0xe3, NP, "VPHSUBBW/WD/DQ Vx,Wx vo"},
};
constexpr opcode_line xop_map10_lines[] = {
    {0x10, 0x10, NP, "BEXTR Gy,Ey,Id vo"},
    {0x12, 0x12, NP, "LWPINS/LWPVAL By,Ed,Id vo"},
};
// clang-format on

// ---------------------------------------------------------------------------------------
// Group members by ModRM reg. A member's bits are added to its opcode's attribute word.
// clang-format off
constexpr group_line group_member_lines[] = {
    // C6, C7: MOV and the transactional-memory entries
    {4, 0, 0, NP, "MOV Eb,Ib"}, {4, 7, 7, NP, "XABORT rm Ib"},
    {5, 0, 0, NP, "MOV Ev,Iz"}, {5, 7, 7, NP, "XBEGIN rm Jz"},
    // F6, F7
    {6, 0, 1, NP, "TEST Eb,Ib"}, {6, 2, 7, NP, "NOT/NEG/MUL/IMUL/DIV/IDIV Eb"},
    {7, 0, 1, NP, "TEST Ev,Iz"}, {7, 2, 7, NP, "NOT/NEG/MUL/IMUL/DIV/IDIV Ev"},
    // FE, FF
    {8, 0, 1, NP, "INC/DEC Eb"},
    {9, 0, 1, NP, "INC/DEC Ev"}, {9, 2, 2, NP, "CALL Ev f64"}, {9, 3, 3, NP, "CALLF Ep"},
    {9, 4, 4, NP, "JMP Ev f64"}, {9, 5, 5, NP, "JMPF Mp"}, {9, 6, 6, NP, "PUSH Ev d64"},
    // 0F 00
    {10, 0, 1, NP, "SLDT/STR Rv"}, {10, 2, 5, NP, "LLDT/LTR/VERR/VERW Ew"},
    {10, 6, 6, PF2, "LKGS Ew"},
    // 0F 01 (the register forms are further instructions with the same shape)
    {11, 0, 3, NP, "SGDT/SIDT/LGDT/LIDT Ms"}, {11, 4, 4, NP, "SMSW Mw"},
    {11, 5, 5, NP, "SERIALIZE/RDPKRU/WRPKRU rm"}, {11, 6, 6, NP, "LMSW Ew"},
    {11, 7, 7, NP, "INVLPG/SWAPGS/RDTSCP Mb"},
    {11, 5, 5, PF3, "RSTORSSP/SETSSBSY/SAVEPREVSSP Mq"}, {11, 7, 7, PF3, "PVALIDATE/RMPADJUST rm"},
    // 0F 18, 0F 1C
    {13, 0, 3, NP, "PREFETCHNTA/T0/T1/T2 Mb"}, {13, 4, 7, NP, "NOP Ev"},
    {14, 0, 0, NP, "CLDEMOTE Mb"}, {14, 1, 7, NP, "NOP Ev"},
    // 0F 1E
    {15, 0, 7, NP, "NOP Ev"}, {15, 1, 1, PF3, "RDSSP Ry"}, {15, 7, 7, PF3, "ENDBR32/64 rm"},
    // 0F 71, 72, 73: MMX without prefix, SSE with 0x66
    {16, 2, 2, NP, "PSRLW Nq,Ib"}, {16, 4, 4, NP, "PSRAW Nq,Ib"}, {16, 6, 6, NP, "PSLLW Nq,Ib"},
    {16, 2, 2, P66, "PSRLW Hx,Ux,Ib v"}, {16, 4, 4, P66, "PSRAW Hx,Ux,Ib v"},
    {16, 6, 6, P66, "PSLLW Hx,Ux,Ib v"},
    {17, 2, 2, NP, "PSRLD Nq,Ib"}, {17, 4, 4, NP, "PSRAD Nq,Ib"}, {17, 6, 6, NP, "PSLLD Nq,Ib"},
    {17, 0, 1, P66, "VPRORD/VPROLD Hx,Wx,Ib eo"},
    {17, 2, 2, P66, "PSRLD Hx,Ux,Ib v"}, {17, 4, 4, P66, "PSRAD Hx,Ux,Ib v"},
    {17, 6, 6, P66, "PSLLD Hx,Ux,Ib v"},
    {18, 2, 2, NP, "PSRLQ Nq,Ib"}, {18, 6, 6, NP, "PSLLQ Nq,Ib"},
    {18, 2, 3, P66, "PSRLQ/PSRLDQ Hx,Ux,Ib v"}, {18, 6, 7, P66, "PSLLQ/PSLLDQ Hx,Ux,Ib v"},
    // 0F AE
    {21, 0, 1, NP, "FXSAVE/FXRSTOR M"}, {21, 2, 3, NP, "LDMXCSR/STMXCSR Md v"},
    {21, 4, 7, NP, "XSAVE/XRSTOR/XSAVEOPT/CLFLUSH/LFENCE/MFENCE/SFENCE M"},
    {21, 6, 7, P66, "CLWB/CLFLUSHOPT/TPAUSE/PCOMMIT M"},
    {21, 0, 3, PF3, "RDFSBASE/RDGSBASE/WRFSBASE/WRGSBASE Ry"},
    {21, 4, 6, PF3, "PTWRITE/INCSSP/CLRSSBSY/UMONITOR Ey"},
    {21, 6, 6, PF2, "UMWAIT Ry"},
    // 0F C7
    {24, 1, 1, NP, "CMPXCHG8B/16B Mq"}, {24, 3, 5, NP, "XRSTORS/XSAVEC/XSAVES M"},
    {24, 6, 7, NP, "VMPTRLD/VMPTRST/RDRAND/RDSEED Mq"},
    {24, 6, 6, P66, "VMCLEAR Mq"},
    {24, 6, 7, PF3, "VMXON/SENDUIPI/RDPID Mq"},
    // 0F 38 C6, C7: gather and scatter prefetches
    {25, 1, 2, P66, "VGATHERPF0DPS/VGATHERPF1DPS Mx eo"},
    {25, 5, 6, P66, "VSCATTERPF0DPS/VSCATTERPF1DPS Mx eo"},
    {26, 1, 2, P66, "VGATHERPF0QPS/VGATHERPF1QPS Mx eo"},
    {26, 5, 6, P66, "VSCATTERPF0QPS/VSCATTERPF1QPS Mx eo"},
    // 0F 38 F3
    {27, 1, 3, NP, "BLSR/BLSMSK/BLSI By,Ey vo"},
};
// clang-format on

// The member tables that exist, by group id and variant; any other group lookup gives the
// opcode's attribute alone.
struct group_slot {
    // Matches the id stored in the opcode's attribute word and the first field of the member
    // lines.
    uint8_t group;
    uint8_t variant;
};
// The order is free, as tables are found by search and by the fill loop, but each group needs an
// NP slot even if it has no unprefixed member. Groups 25 and 26 show this: their NP tables only
// carry the marks that lead to the 0x66 tables.
constexpr group_slot group_slots[] = {
    {4, NP},   {5, NP},  {6, NP},   {7, NP},   {8, NP},   {9, NP},  {13, NP},  {14, NP},
    {27, NP},  {10, NP}, {10, PF2}, {11, NP},  {11, PF3}, {15, NP}, {15, PF3}, {16, NP},
    {16, P66}, {17, NP}, {17, P66}, {18, NP},  {18, P66}, {25, NP}, {25, P66}, {26, NP},
    {26, P66}, {21, NP}, {21, P66}, {21, PF3}, {21, PF2}, {24, NP}, {24, P66}, {24, PF3},
};
constexpr unsigned GROUP_TABLES = sizeof(group_slots) / sizeof(group_slots[0]);
// A guard against adding or losing a slot by accident; a deliberate change has to update the
// number.
static_assert(GROUP_TABLES == 32);

struct group_table_set {
    word_group_table table[GROUP_TABLES];
};

// Linear search for the table of a group and variant, run only while the tables are built. The
// result -1 means that there is no such table, and a caller must not index with it unchecked.
constexpr int group_slot_index(unsigned group, unsigned variant)
{
    for (unsigned i = 0; i < GROUP_TABLES; i++)
        if (group_slots[i].group == group && group_slots[i].variant == variant)
            return int(i);
    return -1;
}

// Fills the member tables from the lines and then marks the unprefixed entries that have prefix
// forms. The second step needs the first to be complete, since a prefix line may come after the
// unprefixed one.
constexpr group_table_set build_groups()
{
    group_table_set set{};
    for (const group_line &s : group_member_lines) {
        // Each bound protects an index or a loop: PF2 is the last table variant, and reg has three
        // bits.
        if (s.variant > PF2 || s.reg_first > s.reg_last || s.reg_last > 7)
            opcode_line_error("bad group line");
        // A line can only add to a listed table. This makes a forgotten slot visible at build
        // time, where otherwise the member would never be found.
        int slot = group_slot_index(s.group, s.variant);
        if (slot < 0)
            opcode_line_error("group member for a table that does not exist");
        uint32_t a = line_attributes(s.text);
        for (unsigned reg = s.reg_first; reg <= s.reg_last; reg++) {
            // A non-zero entry counts as taken. That is enough for group members, whose texts set
            // at least the ModRM bit, unlike plain opcodes, for which build_map keeps separate
            // marks.
            if (set.table[slot].entry[reg])
                opcode_line_error("group member defined twice");
            set.table[slot].entry[reg] = a;
        }
    }
    for (unsigned i = 0; i < GROUP_TABLES; i++) {
        // The unprefixed tables are the ones being marked, not a source of marks.
        if (group_slots[i].variant == NP)
            continue;
        // Not checked for -1, because each group with a prefix slot also has its NP slot; a
        // missing one would give an index outside the array, which constant evaluation refuses.
        int base = group_slot_index(group_slots[i].group, NP);
        // For 0F 71 the 0x66 table defines members 2, 4 and 6, so these three entries of the
        // unprefixed table receive the flag and the other five stay without it.
        for (unsigned reg = 0; reg < 8; reg++)
            if (set.table[i].entry[reg])
                set.table[base].entry[reg] |= OPCODE_HAS_VARIANTS;
    }
    return set;
}

// ---------------------------------------------------------------------------------------
// The 256-entry tables by VEX map number (1-3 are also the escape tables) and variant.
struct map_slot {
    // The number as a VEX or EVEX prefix encodes it; 0 is never used.
    uint8_t map;
    uint8_t variant;
};
constexpr map_slot map_slots[] = {
    {1, NP},  {1, P66}, {1, PF3}, {1, PF2}, {2, NP},  {2, P66}, {2, PF3}, {2, PF2}, {3, NP},  {3, P66},
    {3, PF3}, {3, PF2}, {4, NP},  {4, P66}, {4, PF3}, {4, PF2}, {5, NP},  {5, P66}, {5, PF3}, {5, PF2},
    {6, NP},  {6, P66}, {6, PF3}, {6, PF2}, {7, NP},  {7, PF3}, {7, PF2}, {8, NP},  {9, NP},  {10, NP},
};
constexpr unsigned MAP_TABLES = sizeof(map_slots) / sizeof(map_slots[0]);
static_assert(MAP_TABLES == 27 + OPCODE_XOP_MAPS);

struct map_table_set {
    word_table table[MAP_TABLES];
};

constexpr map_tables build_map_number(unsigned map)
{
    switch (map) {
    case 1:
        return build_map(map_0f_lines, true, MAP_0F_REX2_ROWS);
    case 2:
        return build_map(map_0f38_lines, true);
    case 3: {
        map_tables t = build_map(map_0f3a_lines, true);
        for (unsigned v = 0; v < OPCODE_VARIANTS; v++)
            for (unsigned op = 0; op < 256; op++)
                if ((t.variant[v].entry[op] & ~OPCODE_HAS_VARIANTS) &&
                    opcode_immediate_kind(t.variant[v].entry[op]) != IMMEDIATE_BYTE)
                    opcode_line_error("a 0F 3A opcode without its immediate byte");
        return t;
    }
    case 4:
        return build_map(map4_lines, false);
    case 5:
        return build_map(map5_lines, false);
    case 6:
        return build_map(map6_lines, false);
    case 7:
        return build_map(map7_lines, false);
    case 8:
        return build_map(xop_map8_lines, false);
    case 9:
        return build_map(xop_map9_lines, false);
    default:
        return build_map(xop_map10_lines, false);
    }
}

constexpr map_table_set build_map_tables()
{
    map_table_set set{};
    for (unsigned map = 1; map < OPCODE_XOP_FIRST_MAP + OPCODE_XOP_MAPS; map++) {
        map_tables t = build_map_number(map);
        bool used[OPCODE_VARIANTS] = {};
        for (unsigned i = 0; i < MAP_TABLES; i++)
            if (map_slots[i].map == map) {
                set.table[i] = t.variant[map_slots[i].variant];
                used[map_slots[i].variant] = true;
            }
        for (unsigned v = 0; v < OPCODE_VARIANTS; v++)
            for (unsigned op = 0; op < 256; op++)
                if (!used[v] && t.variant[v].entry[op])
                    opcode_line_error("an opcode in a table that does not exist");
        // Only the one-byte table escapes to further bytes, so an opcode is at most three.
        for (unsigned v = 0; v < OPCODE_VARIANTS; v++)
            for (unsigned op = 0; op < 256; op++) {
                uint32_t a = t.variant[v].entry[op];
                bool escape_allowed = map == 1 && v == NP && (op == 0x38 || op == 0x3a);
                if (opcode_escape_id(a) && !escape_allowed)
                    opcode_line_error("an escape outside the one-byte and 0F tables");
                if (opcode_prefix_kind_of(a))
                    opcode_line_error("a prefix kind outside the one-byte table");
                if ((a & OPCODE_LEGACY_IMMEDIATES) && (map != 1 || v == NP || !(a & OPCODE_EVEX_REQUIRED)))
                    opcode_line_error("legacy immediates outside the 0F prefix tables or without eo");
                if (map >= OPCODE_XOP_FIRST_MAP && a && !(a & OPCODE_HAS_MODRM))
                    opcode_line_error("an XOP opcode without its ModRM byte");
            }
    }
    return set;
}

constexpr word_table primary_words = build_primary();
constexpr map_table_set map_words = build_map_tables();
constexpr group_table_set group_words = build_groups();

// ---------------------------------------------------------------------------------------
// Compact form: the tables hold few distinct words, so each entry is a one-byte index into a
// pool that holds each word once, in ascending order (word 0 first, at index 0).
constexpr unsigned POOL_LIMIT = 256;

struct word_pool {
    uint32_t word[POOL_LIMIT];
    unsigned count;
};

constexpr unsigned pool_position(const word_pool &pool, uint32_t word)
{
    unsigned low = 0, high = pool.count;
    while (low < high) {
        unsigned middle = (low + high) / 2;
        if (pool.word[middle] < word)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

constexpr void pool_add(word_pool &pool, uint32_t word)
{
    unsigned at = pool_position(pool, word);
    if (at < pool.count && pool.word[at] == word)
        return;
    if (pool.count == POOL_LIMIT)
        opcode_line_error("more distinct attribute words than a one-byte index reaches");
    for (unsigned i = pool.count; i > at; i--)
        pool.word[i] = pool.word[i - 1];
    pool.word[at] = word;
    pool.count++;
}

constexpr word_pool build_pool()
{
    word_pool pool{};
    pool.count = 1;  // word 0
    for (uint32_t word : primary_words.entry)
        pool_add(pool, word);
    for (const word_table &table : map_words.table)
        for (uint32_t word : table.entry)
            pool_add(pool, word);
    for (const word_group_table &table : group_words.table)
        for (uint32_t word : table.entry)
            pool_add(pool, word);
    return pool;
}

constexpr word_pool pool = build_pool();
constexpr unsigned POOL_WORDS = pool.count;

struct pool_words {
    uint32_t word[POOL_WORDS];
};

constexpr pool_words build_pool_words()
{
    pool_words words{};
    for (unsigned i = 0; i < POOL_WORDS; i++)
        words.word[i] = pool.word[i];
    return words;
}

constexpr uint8_t pool_index(uint32_t word)
{
    return uint8_t(pool_position(pool, word));
}

constexpr opcode_attribute_table compact(const word_table &words)
{
    opcode_attribute_table table{};
    for (unsigned op = 0; op < 256; op++)
        table.entry[op] = pool_index(words.entry[op]);
    return table;
}

struct compact_map_set {
    opcode_attribute_table table[MAP_TABLES];
};
struct compact_group_set {
    opcode_group_table table[GROUP_TABLES];
};

constexpr compact_map_set build_compact_maps()
{
    compact_map_set set{};
    for (unsigned i = 0; i < MAP_TABLES; i++)
        set.table[i] = compact(map_words.table[i]);
    return set;
}

constexpr compact_group_set build_compact_groups()
{
    compact_group_set set{};
    for (unsigned i = 0; i < GROUP_TABLES; i++)
        for (unsigned reg = 0; reg < 8; reg++)
            set.table[i].entry[reg] = pool_index(group_words.table[i].entry[reg]);
    return set;
}

constinit const pool_words attribute_words = build_pool_words();
constinit const compact_map_set map_attribute_tables = build_compact_maps();
constinit const compact_group_set group_attribute_tables = build_compact_groups();

}  // namespace

constinit const opcode_attribute_table primary_attribute_table = compact(primary_words);

constinit const opcode_attribute_table *escape_table_refs[OPCODE_ESCAPE_IDS][OPCODE_VARIANTS] = {};
constinit const opcode_attribute_table *vex_map_table_refs[OPCODE_VEX_MAPS][OPCODE_VARIANTS] = {};
constinit const opcode_group_table *group_table_refs[OPCODE_GROUP_IDS][OPCODE_VARIANTS] = {};
constinit const opcode_attribute_table *xop_map_table_refs[OPCODE_XOP_MAPS] = {};

void fill_opcode_table_refs()
{
    for (unsigned i = 0; i < MAP_TABLES; i++) {
        const opcode_attribute_table *table = &map_attribute_tables.table[i];
        if (map_slots[i].map >= OPCODE_XOP_FIRST_MAP) {
            xop_map_table_refs[map_slots[i].map - OPCODE_XOP_FIRST_MAP] = table;
            continue;
        }
        vex_map_table_refs[map_slots[i].map][map_slots[i].variant] = table;
        if (map_slots[i].map <= 3)
            escape_table_refs[map_slots[i].map][map_slots[i].variant] = table;
    }
    for (unsigned i = 0; i < GROUP_TABLES; i++)
        group_table_refs[group_slots[i].group][group_slots[i].variant] = &group_attribute_tables.table[i];
}

uint32_t opcode_table_entry(const opcode_attribute_table *table, uint8_t opcode)
{
    return attribute_words.word[table->entry[opcode]];
}

uint32_t opcode_group_entry(const opcode_group_table *table, unsigned reg)
{
    return attribute_words.word[table->entry[reg & 7]];
}

uint32_t primary_attributes(uint8_t opcode)
{
    return opcode_table_entry(&primary_attribute_table, opcode);
}

uint32_t escape_attributes(uint8_t opcode, unsigned variant, uint32_t attributes)
{
    unsigned escape = opcode_escape_id(attributes);
    if (variant >= OPCODE_VARIANTS || !escape_table_refs[escape][0])
        return 0;
    uint32_t a = opcode_table_entry(escape_table_refs[escape][0], opcode);
    if ((a & OPCODE_HAS_VARIANTS) && variant != 0) {
        const opcode_attribute_table *table = escape_table_refs[escape][variant];
        a = table ? opcode_table_entry(table, opcode) : 0;
    }
    return a;
}

uint32_t group_attributes(uint8_t modrm, unsigned variant, uint32_t attributes)
{
    unsigned group = opcode_group_id(attributes);
    uint32_t base = attributes & ~OPCODE_GROUP_ID_MASK;
    if (variant >= OPCODE_VARIANTS || !group_table_refs[group][0])
        return base;
    unsigned reg = (modrm >> 3) & 7;
    uint32_t a = opcode_group_entry(group_table_refs[group][0], reg);
    if ((a & OPCODE_HAS_VARIANTS) && variant != 0) {
        const opcode_group_table *table = group_table_refs[group][variant];
        if (!table)
            return base;
        a = opcode_group_entry(table, reg);
    }
    return base | a;
}

uint32_t vex_map_attributes(uint8_t opcode, uint8_t map, uint8_t pp)
{
    if (map >= OPCODE_VEX_MAPS || pp >= OPCODE_VARIANTS || !vex_map_table_refs[map][0])
        return 0;
    uint32_t a = opcode_table_entry(vex_map_table_refs[map][0], opcode);
    if (!opcode_group_id(a) && pp != 0) {
        const opcode_attribute_table *table = vex_map_table_refs[map][pp];
        a = table ? opcode_table_entry(table, opcode) : 0;
    }
    return a;
}

uint32_t xop_map_attributes(uint8_t opcode, uint8_t map, uint8_t pp)
{
    if (map < OPCODE_XOP_FIRST_MAP || map >= OPCODE_XOP_FIRST_MAP + OPCODE_XOP_MAPS || pp != 0)
        return 0;
    const opcode_attribute_table *table = xop_map_table_refs[map - OPCODE_XOP_FIRST_MAP];
    return table ? opcode_table_entry(table, opcode) : 0;
}
