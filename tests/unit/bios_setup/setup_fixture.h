#pragma once
// Each test starts from a freshly loaded setup: the fake machine reset, the setup's
// globals as the entry leaves them, the port table pointing at the fake's ports.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bios_setup/layout.h"
#include "bios_setup/rm_console.h"
#include "bios_setup/rm_cpu.h"
#include "bios_setup/rm_heap.h"
#include "bios_setup/setup_main.h"
#include "tests/fakes/bios_fake.h"

inline void setup_state_reset()
{
    fake_bios_reset();
    std::memset(&setup_zero_page, 0, sizeof setup_zero_page);
    rm_serial_base = 0;
    rm_port_table_set_defaults();
    setup_heap_ptr = setup_heap_end = SETUP_END;
    std::memset(&rm_cpu, 0, sizeof rm_cpu);
    std::memset(cpu_vendor, 0, sizeof cpu_vendor);
    cpu_flags_loaded = 0;
}

class SetupTest : public ::testing::Test {
  protected:
    void SetUp() override { setup_state_reset(); }

    // The command line at a linear address below 1 MiB, named by the block's header.
    void set_cmdline(const std::string &text, uint32_t address = 0x20000)
    {
        fake_bios_put_linear(address, text);
        setup_zero_page.hdr.cmd_line_ptr = address;
    }

    // What reached the serial port at 0x3f8 (CR LF as sent).
    static std::string serial_text() { return fake_uart_at(0x3f8)->transmitted; }
};
