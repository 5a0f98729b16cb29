#include "paging/interrupts.h"

#include "arch/cpu.h"
#include "guest/ghcb.h"
#include "guest/sev.h"
#include "image/image_layout.h"
#include "paging/identity_map.h"
#include "paging/page_fault.h"
#include "runtime/console.h"
#include "runtime/messages.h"

alignas(16) BOOT_MOVED_DATA idt_gate image_idt[IDT_GATES] = {};
BOOT_MOVED_DATA descriptor_table_pointer image_idt_descriptor = {IDT_LIMIT, 0};

int32_t ignored_nmi_count;

// The image applies no relocations to itself: every gate is filled here, at run time,
// with the address of the stub in the copy that is running.
void idt_write_gate(idt_gate *table, uint32_t vector, uint64_t handler)
{
    idt_gate gate{};
    gate.offset_low = (uint16_t)handler;
    gate.selector = IDT_GATE_SELECTOR;
    gate.ist = 0;
    gate.type_attributes = IDT_GATE_TRAP_PRESENT;
    gate.offset_mid = (uint16_t)(handler >> 16);
    gate.offset_high = (uint32_t)(handler >> 32);
    table[vector] = gate;
}

void idt_write_unexpected_gates(idt_gate *table, uint64_t stubs)
{
    for (uint32_t vector = 0; vector < IDT_GATES; ++vector)
        idt_write_gate(table, vector, stubs + vector * UNEXPECTED_EXCEPTION_STUB_SIZE);
}

void load_early_idt()
{
    image_idt_descriptor.base = (uint64_t)(uintptr_t)image_idt;
    // A gate that is not present turns any fault into a triple fault: a reset, no report.
    idt_write_unexpected_gates(image_idt, (uint64_t)(uintptr_t)unexpected_exception_stubs);
    idt_write_gate(image_idt, IDT_VECTOR_NMI, (uint64_t)(uintptr_t)nmi_early_entry);
    idt_write_gate(image_idt, IDT_VECTOR_VC, (uint64_t)(uintptr_t)vc_exception_early_entry);
    arch_load_idt(&image_idt_descriptor);
}

void load_runtime_idt()
{
    // The GHCB page changes its encryption through the page tables; from here on a #VC may
    // set it up.
    sev_paging.mark_unencrypted = mark_page_unencrypted;
    sev_paging.mark_encrypted = mark_page_encrypted;
    sev_paging.mark_not_present = mark_page_not_present;
    sev_paging.map_range = identity_map_range;
    // The move leaves the copy's table loaded, and an NMI may come at any instruction: the
    // stand-in serves while the gates change.
    idt_gate stand_in[IDT_STAND_IN_GATES];
    load_stand_in_idt(stand_in);
    image_idt_descriptor.base = (uint64_t)(uintptr_t)image_idt;
    // The gates the move carried over lead into the copy before the move: all rewritten.
    idt_write_unexpected_gates(image_idt, (uint64_t)(uintptr_t)unexpected_exception_stubs);
    idt_write_gate(image_idt, IDT_VECTOR_PAGE_FAULT, (uint64_t)(uintptr_t)page_fault_entry);
    idt_write_gate(image_idt, IDT_VECTOR_NMI, (uint64_t)(uintptr_t)nmi_entry);
    // Either way the early gate, which the move carried over and which leads into the copy
    // before the move, is replaced.
    uint64_t vc_handler = (sev_status_copy & SEV_STATUS_SEV_ES) ? (uint64_t)(uintptr_t)vc_exception_entry : 0;
    idt_write_gate(image_idt, IDT_VECTOR_VC, vc_handler);
    arch_load_idt(&image_idt_descriptor);
}

void load_stand_in_idt(idt_gate *stand_in)
{
    for (uint32_t vector = 0; vector < IDT_STAND_IN_GATES; ++vector)
        stand_in[vector] = idt_gate{};
    idt_write_gate(stand_in, IDT_VECTOR_NMI, (uint64_t)(uintptr_t)nmi_early_entry);
    descriptor_table_pointer pointer = {IDT_STAND_IN_SIZE - 1, (uint64_t)(uintptr_t)stand_in};
    arch_load_idt(&pointer);
}

void drop_exception_handlers()
{
    ghcb_page_teardown();
    image_idt_descriptor.limit = 0;
    image_idt_descriptor.base = 0;
    arch_load_idt(&image_idt_descriptor);
}

void on_nmi(exception_frame *, uint64_t)
{
    // An NMI may arrive inside another handler: one locked add, never a load and a store.
    __atomic_fetch_add(&ignored_nmi_count, 1, __ATOMIC_RELAXED);
}

BOOT_MOVED_DATA uint8_t exception_report_started = 0;

void on_unexpected_exception(exception_frame *frame, uint64_t error_code, uint64_t vector)
{
    // A fault inside the report itself would nest without end and overflow the stack.
    if (exception_report_started)
        arch_halt_forever();
    exception_report_started = 1;
    early_console_write("Unexpected exception: ");
    early_console_write_dec(vector);
    early_console_write("\nError Code: ");
    early_console_write_hex(error_code);
    early_console_write("\nRIP relative to _head: 0x");
    early_console_write_hex(frame->rip - (uint64_t)(uintptr_t)_head);
    early_console_write("\n");
    fatal_error("Stopping.\n");
}
