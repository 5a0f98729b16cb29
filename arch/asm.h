#pragma once
// The symbol macros of every .S file. Each symbol is global, so other objects of the same
// link reach it, and hidden, so it never becomes a dynamic symbol of the position-
// independent image; each carries its ELF type and size for the disassembly and the
// tools that read symbols.

#ifdef __ASSEMBLER__
// Assembler text, not C: the formatter leaves it alone.
// clang-format off

// FUNCTION(name) ... END_FUNCTION(name): code.
#define FUNCTION(name)      \
    .globl name;            \
    .hidden name;           \
    .type name, @function;  \
    name:
#define END_FUNCTION(name) .size name, . - name

// OBJECT(name) ... END_OBJECT(name): data.
#define OBJECT(name)        \
    .globl name;            \
    .hidden name;           \
    .type name, @object;    \
    name:
#define END_OBJECT(name) .size name, . - name

// A global address with no extent of its own, such as the end of an area.
#define LABEL(name)  \
    .globl name;     \
    .hidden name;    \
    name:

#endif
