#pragma once
// The image's own interrupt table on the boot-loader road: 32 gates in the initialised
// data, loaded early with the #VC gate and an NMI gate that only returns, again after the
// move with the page-fault, NMI and #VC gates, and emptied before the kernel runs. While
// the move overwrites it and while its gates are rewritten, a stand-in serves NMIs.

#include "arch/processor.h"
#include "image/gdt.h"

#define IDT_GATES 32
#define IDT_GATE_TRAP_PRESENT 0x8f  // present, privilege level 0, 64-bit trap gate
#define IDT_GATE_SELECTOR IMAGE_GDT_CODE64
#define IDT_LIMIT (IDT_GATES * 16 - 1)
// The table that stands in while the one NMIs would use is written or overwritten: gates up
// to the NMI's.
#define IDT_STAND_IN_GATES (IDT_VECTOR_NMI + 1)
#define IDT_STAND_IN_SIZE (IDT_STAND_IN_GATES * 16)
// The entry stubs of the vectors no handler expects: one per vector, this many bytes
// apart from unexpected_exception_stubs, each leading to on_unexpected_exception.
#define UNEXPECTED_EXCEPTION_STUB_SIZE 16

#include "arch/exception_frame.h"

#ifndef __ASSEMBLER__

#include "arch/compiler.h"
#include "arch/cpu.h"

struct idt_gate {
    uint16_t offset_low;  // handler bits 0-15
    uint16_t selector;
    uint8_t ist;
    uint8_t type_attributes;
    uint16_t offset_mid;   // handler bits 16-31
    uint32_t offset_high;  // handler bits 32-63
    uint32_t reserved;
};
CHECK_SIZE(idt_gate, 16);
CHECK_OFFSET(idt_gate, selector, 2);
CHECK_OFFSET(idt_gate, ist, 4);
CHECK_OFFSET(idt_gate, type_attributes, 5);
CHECK_OFFSET(idt_gate, offset_mid, 6);
CHECK_OFFSET(idt_gate, offset_high, 8);

// Initialised data, so what the early load writes travels with the move; all gates zero
// (not present) in the image.
extern idt_gate image_idt[IDT_GATES];
// The operand of LIDT: limit IDT_LIMIT in the image, base written at each load.
extern descriptor_table_pointer image_idt_descriptor;

// NMIs taken since the runtime table was loaded; the main path reports them.
extern int32_t ignored_nmi_count;

// Set by the first unexpected-exception report; a fault inside it halts at once instead
// of nesting without end. Initialised data, so zero before the move as well, where the
// zero-initialised data is not cleared.
extern uint8_t exception_report_started;

// The 16-byte trap gate for handler at selector 0x10, written into table[vector].
void idt_write_gate(idt_gate *table, uint32_t vector, uint64_t handler);

// Every gate of table leads to the unexpected-exception stub of its vector (stubs: the
// run-time address of unexpected_exception_stubs); the loads then replace the gates they
// handle.
void idt_write_unexpected_gates(idt_gate *table, uint64_t stubs);

// Called by the main path after the kernel is unpacked: tears the GHCB down, then loads
// an empty table; from here on the image handles no exception. Returns.
void drop_exception_handlers();

extern "C" {

// Called by head_entry64 before the move: the early table's #VC gate, an NMI gate that
// only returns, and every other vector reported and halted. Returns.
void load_early_idt();

// Called by head_relocated right after it has cleared the copy's zero-initialised data,
// with the copy's table loaded: the exception handling of the rest of the road (page
// faults, NMIs, #VC in SEV-ES guests; every other vector reported and halted). Returns.
void load_runtime_idt();

// Fills stand_in (IDT_STAND_IN_GATES gates) with one present gate, NMIs to nmi_early_entry,
// and loads it; it must stay untouched while loaded. Called by head_entry64 before the
// move and by load_runtime_idt. Returns.
void load_stand_in_idt(idt_gate *stand_in);

// The entry stubs (paging/exception_entry.S), each the target of one gate, never called:
// they save an exception_frame, call the handler with it and its error code, restore and
// return with IRETQ.
void page_fault_entry();
void nmi_entry();
void vc_exception_early_entry();
void vc_exception_entry();
// Before the move an NMI has nothing to count into: the loaded copy's zero-initialised
// data is not cleared and may lie under the copy being written. It returns at once. It
// lies in the head, which the move never overwrites.
void nmi_early_entry();
// The first of IDT_GATES stubs, UNEXPECTED_EXCEPTION_STUB_SIZE bytes apart; the stub of
// vector v pushes 0 where the processor pushes no error code and passes v on.
void unexpected_exception_stubs();

// Behind every unexpected vector: the report (vector, error code, rip relative to _head)
// on the early console, then "Stopping.\n" through fatal_error. Never returns. Before
// the main path has set the console up nothing is shown; the processor halts all the same.
[[noreturn]] void on_unexpected_exception(exception_frame *frame, uint64_t error_code, uint64_t vector);

// Behind nmi_entry: counts the NMI in one read-modify-write and returns.
void on_nmi(exception_frame *frame, uint64_t error_code);
}

#endif
