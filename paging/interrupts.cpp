#include "paging/interrupts.h"

#include "arch/cpu.h"

int32_t ignored_nmi_count;

namespace {

// Limit 0: every exception shuts the processor down, a defined end.
void load_empty_table()
{
    const descriptor_table_pointer empty{0, 0};
    arch_load_idt(&empty);
}

}  // namespace

// With no handlers to install yet, every table the road loads is the empty one.
void load_early_idt()
{
    load_empty_table();
}

void load_runtime_idt()
{
    load_empty_table();
}

void drop_exception_handlers()
{
    load_empty_table();
}
