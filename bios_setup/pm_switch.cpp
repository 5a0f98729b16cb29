/*
 * Opens the A20 gate and takes the processor from real mode to the 32-bit entry point.
 * pm_switch_prepare fixes the order: interrupts are quieted first, then the gate is opened while
 * the BIOS can still be called, and the descriptor tables are loaded just before the jump.
 * a20_enable alternates its ways of opening the gate with the memory probe in a20_is_open, so
 * success is judged by how memory behaves and not by what a method reports. Port accesses use
 * rm_port_table, which must be filled beforehand.
 */
#include "bios_setup/pm_switch.h"

#include "bios_setup/bios_call.h"
#include "bios_setup/layout.h"
#include "bios_setup/rm_arch.h"
#include "bios_setup/rm_console.h"
#include "bios_setup/setup_main.h"

#define A20_PROBE_OFFSET 0x200  // 0000:0200
#define A20_ALIAS_OFFSET 0x210  // FFFF:0210, linear 0x100200
#define KBC_STATUS_PORT 0x64
#define KBC_DATA_PORT 0x60
#define KBC_OUTPUT_FULL 0x01
#define KBC_INPUT_FULL 0x02
#define KBC_WRITE_OUTPUT_PORT 0xd1
#define KBC_OUTPUT_PORT_A20_ON 0xdf
#define KBC_NULL_COMMAND 0xff
#define SYSTEM_CONTROL_PORT_A 0x92

namespace {

struct pseudo_descriptor {
    uint16_t limit;
    uint32_t base;
} __attribute__((packed));
CHECK_SIZE(pseudo_descriptor, 6);

// Null, null, 4 GiB code, 4 GiB data, and a task state segment at 0x1000 that only
// satisfies the processor's need for a loaded task register.
const uint64_t pm_switch_gdt[5] __attribute__((aligned(16))) = {
    0, 0, 0x00cf9b000000ffffull, 0x00cf93000000ffffull, 0x0000890010000067ull,
};
static_assert(PM_SWITCH_CODE == 2 * 8 && PM_SWITCH_DATA == 3 * 8 && PM_SWITCH_TSS == 4 * 8);

const pseudo_descriptor empty_idt = {0, 0};
// Filled at run time, because the table's linear address depends on the segment the setup was
// loaded at.
pseudo_descriptor gdt_descriptor;

void a20_bios()
{
    bios_reg_image regs;
    bios_reg_image_init(&regs, 0x2401);
    bios_call(0x15, &regs, nullptr);
}

void a20_kbc()
{
    // Command 0xd1 sends the next data byte to the controller's output port, so the sequence is
    // fixed, and each byte has to find the input buffer empty.
    kbc_wait_input_empty();
    rm_port_table.write8(KBC_WRITE_OUTPUT_PORT, KBC_STATUS_PORT);
    kbc_wait_input_empty();
    rm_port_table.write8(KBC_OUTPUT_PORT_A20_ON, KBC_DATA_PORT);
    kbc_wait_input_empty();
    rm_port_table.write8(KBC_NULL_COMMAND, KBC_STATUS_PORT);
    kbc_wait_input_empty();
}

void a20_port_92()
{
    uint8_t value = rm_port_table.read8(SYSTEM_CONTROL_PORT_A);
    value = (uint8_t)((value & ~1u) | 2u);  // bit 0 would reset the machine
    rm_port_table.write8(value, SYSTEM_CONTROL_PORT_A);
}

}  // namespace

int a20_is_open(int loops)
{
    const uint16_t saved_fs = rm_arch_read_fs(), saved_gs = rm_arch_read_gs();
    rm_arch_write_fs(0x0000);
    rm_arch_write_gs(0xffff);
    const uint32_t saved = rm_arch_fs_read32(A20_PROBE_OFFSET);
    uint32_t value = saved;
    int open = 0;
    // The alias may hold the probe value by chance, so each round writes a new one. With 4 saved
    // and 5 at an open alias, round one writes 5 and matches; round two writes 6 and the result is
    // 5 ^ 6 = 3.
    while (loops--) {
        rm_arch_fs_write32(A20_PROBE_OFFSET, ++value);
        port_80_delay();
        const uint32_t alias = rm_arch_gs_read32(A20_ALIAS_OFFSET);
        if (alias != value) {
            open = (int)(alias ^ value);
            break;
        }
    }
    // The probed cell is interrupt vector 0x80 (0x200 / 4), so its content must be put back.
    rm_arch_fs_write32(A20_PROBE_OFFSET, saved);
    rm_arch_write_fs(saved_fs);
    rm_arch_write_gs(saved_gs);
    return open;
}

int kbc_wait_input_empty()
{
    int absent_readings = 0;
    for (int attempts = KBC_WAIT_ATTEMPTS; attempts; --attempts) {
        port_80_delay();
        const uint8_t status = rm_port_table.read8(KBC_STATUS_PORT);
        // An absent port reads as all ones. The readings are counted in total, not in a row, and
        // fewer than 32 are treated as an ordinary status.
        if (status == 0xff) {
            if (++absent_readings == KBC_ABSENT_READINGS)
                return -1;
        }
        // A waiting output byte is read and dropped, so a return of 0 means both buffers were seen
        // empty.
        if (status & KBC_OUTPUT_FULL) {
            port_80_delay();
            rm_port_table.read8(KBC_DATA_PORT);
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

int a20_enable()
{
    for (int pass = 0; pass < A20_ENABLE_PASSES; ++pass) {
        if (a20_is_open(A20_QUICK_LOOPS))
            return 0;
        a20_bios();
        if (a20_is_open(A20_QUICK_LOOPS))
            return 0;
        // The wait also gives a BIOS method that acts late time to take effect, hence the probe
        // before the controller is commanded.
        const int controller = kbc_wait_input_empty();
        if (a20_is_open(A20_QUICK_LOOPS))
            return 0;
        if (controller == 0) {
            a20_kbc();
            // The gate may react slowly here, so the probe runs up to 0x200000 rounds, each with a
            // port delay.
            if (a20_is_open(A20_SLOW_LOOPS))
                return 0;
        }
        a20_port_92();
        if (a20_is_open(A20_SLOW_LOOPS))
            return 0;
    }
    return -1;
}

void pm_switch_prepare()
{
    const uint32_t hook = setup_zero_page.hdr.realmode_swtch;
    if (hook) {
        // The hook owns masking interrupts and NMIs.
        rm_arch_far_call(hook);
    } else {
        rm_arch_disable_interrupts();
        rm_port_table.write8(0x80, 0x70);  // NMI off through the CMOS index port
        port_80_delay();
    }
    if (a20_enable()) {
        rm_puts("A20 gate not responding, unable to boot...\n");
        rm_halt_forever();
    }

    // Reset the coprocessor.
    rm_port_table.write8(0, 0xf0);
    port_80_delay();
    rm_port_table.write8(0, 0xf1);
    port_80_delay();

    // Mask every interrupt line but the primary controller's cascade.
    rm_port_table.write8(0xff, 0xa1);
    port_80_delay();
    rm_port_table.write8(0xfb, 0x21);
    port_80_delay();

    // No BIOS call can follow: real mode finds its vectors through this register too, and the
    // limit is now 0.
    rm_arch_load_idt(&empty_idt);
    const uint32_t segment_base = (uint32_t)rm_arch_read_ds() << 4;
    // The limit is the last valid offset, 5 * 8 - 1 = 39. The base must be linear: DS = 0x9000 and
    // offset 0x100 give 0x90100.
    gdt_descriptor.limit = sizeof pm_switch_gdt - 1;
    gdt_descriptor.base = segment_base + rm_arch_segment_offset(pm_switch_gdt);
    rm_arch_load_gdt(&gdt_descriptor);

    pm_far_jump(setup_zero_page.hdr.code32_start, segment_base + rm_arch_segment_offset(&setup_zero_page));
}
