#include "bios_setup/setup_main.h"

#include "bios_setup/bios_call.h"
#include "bios_setup/bios_queries.h"
#include "bios_setup/layout.h"
#include "bios_setup/pm_switch.h"
#include "bios_setup/rm_arch.h"
#include "bios_setup/rm_cmdline.h"
#include "bios_setup/rm_console.h"
#include "bios_setup/rm_cpu.h"
#include "bios_setup/rm_heap.h"
#include "bios_setup/rm_string.h"
#include "bios_setup/video.h"
#include "image/setup_header.h"
#include "runtime/serial_grammar.h"
#include "runtime/serial_options.h"

zero_page setup_zero_page;

namespace {

struct rm_text {
    static bool starts_with(const char *text, const char *prefix)
    {
        return rm_strncmp(text, prefix, rm_strlen(prefix)) == 0;
    }
    static uint64_t parse_u64(const char *text, const char **end, int base) { return rm_parse_u64(text, end, base); }
};

void console_from_earlyprintk(uint32_t cmdline)
{
    char value[EARLYPRINTK_VALUE_SIZE];
    if (rm_cmdline_find_value(cmdline, "earlyprintk", value, sizeof value) <= 0)
        return;
    const serial_request request = serial_grammar_earlyprintk<rm_text>(value);
    if (request.port)
        rm_serial_init(request.port, (int)request.baud);
}

// 115200 over the divisor the UART holds now; a never-programmed divisor 0 reads as the
// default rate.
uint32_t uart_current_baud(uint16_t port)
{
    const uint16_t lcr_port = (uint16_t)(port + UART_LCR);
    const uint8_t lcr = rm_port_table.read8(lcr_port);
    // With the latch bit set, the divisor's two bytes take the place of the data and interrupt
    // enable registers. The old line control value must go back afterwards, or normal data access
    // would hit the divisor. Divisor 12 means 9600 baud.
    rm_port_table.write8((uint8_t)(lcr | UART_LCR_DIVISOR_LATCH), lcr_port);
    uint32_t divisor = rm_port_table.read8((uint16_t)(port + UART_DLL));
    divisor |= (uint32_t)rm_port_table.read8((uint16_t)(port + UART_DLM)) << 8;
    rm_port_table.write8(lcr, lcr_port);
    return divisor ? SERIAL_BASE_BAUD / divisor : SERIAL_DEFAULT_BAUD;
}

void console_from_console_option(uint32_t cmdline)
{
    char value[CONSOLE_VALUE_SIZE];
    if (rm_cmdline_find_value(cmdline, "console", value, sizeof value) <= 0)
        return;
    const serial_request request = serial_grammar_console<rm_text>(value);
    if (!request.port)
        return;
    const uint32_t baud = request.baud == SERIAL_BAUD_FROM_UART ? uart_current_baud(request.port) : request.baud;
    rm_serial_init(request.port, (int)baud);
}

// The old protocol: the command line's offset in the first sector's words.
void take_old_cmdline()
{
    setup_header &hdr = setup_zero_page.hdr;
    uint16_t magic, offset;
    rm_memcpy(&magic, rm_arch_segment_pointer(OLD_CMDLINE_MAGIC_OFFSET), 2);
    rm_memcpy(&offset, rm_arch_segment_pointer(OLD_CMDLINE_OFFSET_OFFSET), 2);
    // A pointer already in the header takes precedence over the old words.
    if (hdr.cmd_line_ptr != 0 || magic != OLD_CMDLINE_MAGIC)
        return;
    // An offset inside the moved setup area is relative to our own data segment. The result is
    // linear: segment 0x9000 and offset 0x8000 give 0x98000.
    const uint32_t segment = offset < hdr.setup_move_size ? rm_arch_read_ds() : OLD_CMDLINE_SEGMENT;
    hdr.cmd_line_ptr = (segment << 4) + offset;
}

bool cmdline_flag_present(const char *flag)
{
    const uint32_t cmdline = setup_zero_page.hdr.cmd_line_ptr;
    // A command line out of real-mode reach cannot be searched, so the flag counts as present.
    return cmdline > RM_CMDLINE_REACH_END || rm_cmdline_find_flag(cmdline, flag) != 0;
}

void set_heap_end()
{
    const setup_header &hdr = setup_zero_page.hdr;
    if (!(hdr.loadflags & LOADFLAG_HEAP_OK)) {
        rm_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
        // setup_heap_end keeps its initial value, so the heap stays empty and save_screen saves
        // nothing.
        return;
    }
    const uint32_t below_stack = rm_arch_read_sp() - SETUP_STACK_SIZE;
    // The boot protocol stores this field as the heap's end less 0x200. The lower of the two
    // limits wins, so the heap cannot grow into the room kept for the stack.
    const uint32_t loader_end = (uint32_t)hdr.heap_end_ptr + 0x200;
    setup_heap_end = loader_end < below_stack ? loader_end : below_stack;
}

void tell_bios_long_mode()
{
    // Int 0x15 function 0xec00 tells the BIOS which processor mode will be used, 2 being long
    // mode. Its answer is not read.
    bios_reg_image regs;
    bios_reg_image_init(&regs, 0xec00, 2);
    bios_call(0x15, &regs, nullptr);
}

}  // namespace

void rm_console_from_cmdline()
{
    const uint32_t cmdline = setup_zero_page.hdr.cmd_line_ptr;
    if (cmdline > RM_CMDLINE_REACH_END)
        return;
    console_from_earlyprintk(cmdline);
    if (rm_serial_base == 0)
        console_from_console_option(cmdline);
}

void setup_no_signature()
{
    // The zeroed area is not cleared yet: whatever lies there, no serial output.
    rm_serial_base = 0;
    rm_puts("\aNo setup signature found...\n");
    rm_halt_forever();
}

void setup_main_flow()
{
    rm_port_table_set_defaults();
    rm_memcpy(&setup_zero_page.hdr, rm_arch_segment_pointer(SETUP_HEADER_OFFSET), sizeof(setup_header));
    take_old_cmdline();
    rm_console_from_cmdline();
    if (cmdline_flag_present("debug"))
        rm_puts("early console in setup code\n");
    set_heap_end();

    if (rm_validate_cpu()) {
        rm_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        rm_halt_forever();
    }
    tell_bios_long_mode();
    rm_detect_memory();
    rm_check_unpack_memory();
    rm_query_keyboard();
    if (rm_cpu.cpu_level > 5)
        rm_query_ist();
    rm_query_edd();
    rm_set_video();
    pm_switch_prepare();
}
