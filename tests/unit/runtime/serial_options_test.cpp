#include "runtime/serial_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/boot_params.h"
#include "runtime/console.h"
#include "runtime/port_io.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/low_memory.h"

namespace {

struct grammar_row {
    const char *value;
    uint16_t port;  // 0: no serial port
    uint32_t baud;
};

void expect_request(serial_request got, const grammar_row &row)
{
    EXPECT_EQ(got.port, row.port) << "value \"" << row.value << "\"";
    if (row.port) {
        EXPECT_EQ(got.baud, row.baud) << "value \"" << row.value << "\"";
    }
}

TEST(SerialParseEarlyprintk, Table)
{
    const grammar_row rows[] = {
        {"serial", 0x3f8, 9600},
        {"serial,ttyS1,115200", 0x2f8, 115200},
        {"serial,ttyS0,115200", 0x3f8, 115200},
        {"ttyS0,38400", 0x3f8, 38400},
        {",ttyS0,38400", 0x3f8, 38400},
        {"ttyS1", 0x2f8, 9600},
        {"ttyS", 0x3f8, 9600},                // no unit: the first port
        {"serial,ttyS2", 0x3f8, 9600},        // every unit but 1 means the first port
        {"serial,ttyS10,9600", 0x2f8, 9600},  // only one character of unit is read
        {"serial,0x2e8,57600", 0x2e8, 57600},
        {"serial,0x2e8", 0x2e8, 9600},
        {"serial,0x,115200", 0x3f8, 9600},   // rate read at the "0x": 0
        {"serial,0x0,115200", 0x3f8, 9600},  // port 0 keeps 0x3f8; rate read at "0x0"
        {"serial,0xzz,115200", 0x3f8, 9600},
        {"serial,0x2e8,ttyS1", 0x2e8, 9600},  // no ttyS after a hexadecimal port
        {"serial,2e8", 0x3f8, 2},             // a port needs "0x": "2e8" reads as rate 2
        {"serialttyS1", 0x2f8, 9600},         // ttyS right after "serial"
        {"serial,ttyS1,0", 0x2f8, 9600},      // rate 0 means the default
        {"serial,ttyS1,abc", 0x2f8, 9600},    // no digits too
        {"serial,ttyS1,", 0x2f8, 9600},
        {"serial,ttyS1,0x1c200", 0x2f8, 115200},           // base detection
        {"serial,ttyS1,0400", 0x2f8, 256},                 // octal
        {"serial,ttyS1,38400n8", 0x2f8, 38400},            // text after the digits ignored
        {"serial,ttyS1,99999999999", 0x2f8, 0xffffffffu},  // kept large, never cut to a small rate
        {"serial,0x10000,9600", 0, 0},                     // beyond 16 bits: no port
        {"serial,0xffff,9600", 0xffff, 9600},
        {"vga", 0, 0},
        {"keep", 0, 0},
        {"", 0, 0},
        {",", 0, 0},
        {"Serial", 0, 0},
        {"tty", 0, 0},
    };
    for (const grammar_row &row : rows)
        expect_request(serial_parse_earlyprintk(row.value), row);
}

TEST(SerialParseConsole, Table)
{
    const grammar_row rows[] = {
        {"uart8250,io,0x3f8,115200", 0x3f8, 115200},
        {"uart,io,0x2f8,57600", 0x2f8, 57600},
        {"uart8250,io,760,9600", 0x2f8, 9600},            // decimal port
        {"uart,io,01370,9600", 0x2f8, 9600},              // octal port
        {"uart,io,0x2f8", 0x2f8, SERIAL_BAUD_FROM_UART},  // no rate: keep the UART's
        {"uart,io,0x2f8n", 0x2f8, SERIAL_BAUD_FROM_UART},
        {"uart,io,0x2f8,", 0x2f8, 9600},
        {"uart,io,0x2f8,0", 0x2f8, 9600},
        {"uart,io,0x2f8,x", 0x2f8, 9600},
        {"uart,io,0x3f8,57600n8", 0x3f8, 57600},
        {"uart,io,0x3f8,0xe100", 0x3f8, 57600},
        {"uart,io,0,9600", 0, 0},  // port 0: nothing
        {"uart,io,zz,9600", 0, 0},
        {"uart,io,", 0, 0},
        {"uart,io,0x10000,9600", 0, 0},  // beyond 16 bits: no port
        {"uart8250,mmio,0xfe000000,115200", 0, 0},
        {"uart,mmio32,0xfe000000", 0, 0},
        {"uart8250", 0, 0},
        {"ttyS0,115200", 0, 0},
        {"tty0", 0, 0},
        {"", 0, 0},
    };
    for (const grammar_row &row : rows)
        expect_request(serial_parse_console(row.value), row);
}

class SerialPort : public ::testing::Test {
  protected:
    zero_page block{};
    low_memory memory{4096};

    void SetUp() override
    {
        ASSERT_NE(memory.base, nullptr);
        port_access_set_defaults();
        active_boot_params = &block;
    }
    void TearDown() override
    {
        serial_base = 0;
        port_access_table = {};
        active_boot_params = nullptr;
    }

    void set_cmdline(const char *text) { block.hdr.cmd_line_ptr = memory.address_of(memory.place_at_end(text)); }

    static uint32_t divisor_of(const fake_uart *u) { return u->dlm << 8 | u->dll; }

    // Every write that reached the ports of one UART, in order.
    static std::vector<std::pair<unsigned, uint32_t>> writes_to(uint16_t base)
    {
        std::vector<std::pair<unsigned, uint32_t>> out;
        for (const fake_port_write &w : fake_writes_to(base, base + 7))
            out.push_back({w.port - base, w.value});
        return out;
    }
};

TEST_F(SerialPort, InitProgramsTheUartInOrder)
{
    serial_port_init(0x2f8, 57600);
    EXPECT_EQ(writes_to(0x2f8), (std::vector<std::pair<unsigned, uint32_t>>{{UART_LCR, 0x03},
                                                                            {UART_IER, 0x00},
                                                                            {UART_FCR, 0x00},
                                                                            {UART_MCR, 0x03},
                                                                            {UART_LCR, 0x83},
                                                                            {UART_DLL, 2},
                                                                            {UART_DLM, 0},
                                                                            {UART_LCR, 0x03}}));
    const fake_uart *u = fake_uart_at(0x2f8);
    EXPECT_EQ(divisor_of(u), 2u);
    EXPECT_EQ(u->lcr, 0x03);
    EXPECT_EQ(u->ier, 0x00);
    EXPECT_EQ(u->fcr, 0x00);
    EXPECT_EQ(u->mcr, 0x03);
    EXPECT_EQ(serial_base, 0x2f8u);
    EXPECT_TRUE(writes_to(0x3f8).empty());
}

// A UART left with its divisor latch open: the first LCR write closes it, so IER is
// really cleared and the divisor lands in the latch.
TEST_F(SerialPort, InitFromOpenDivisorLatch)
{
    fake_uart *u = fake_uart_at(0x3f8);
    u->lcr = 0x80;
    u->ier = 0x0f;
    serial_port_init(0x3f8, 9600);
    EXPECT_EQ(u->ier, 0x00);
    EXPECT_EQ(divisor_of(u), 12u);
    EXPECT_EQ(u->lcr, 0x03);
}

TEST_F(SerialPort, DivisorFromBaudRate)
{
    struct row {
        uint32_t baud;
        uint32_t divisor;
    } rows[] = {
        {115200, 1},      {57600, 2},  {38400, 3}, {9600, 12}, {300, 384},  // needs the high byte
        {100000, 1},                                                        // integer quotient
        {50000, 2},       {230400, 1},  // faster than the base rate: clamped, never 0
        {0xffffffffu, 1}, {1, 0xffff},  // 115200 does not fit the 16-bit latch: clamped
        {2, 0xe100},      {0, 12},      // no rate: the default
    };
    for (const row &r : rows) {
        fake_machine_reset();
        serial_port_init(0x3f8, r.baud);
        EXPECT_EQ(divisor_of(fake_uart_at(0x3f8)), r.divisor) << "baud " << r.baud;
    }
}

TEST_F(SerialPort, InitGoesThroughThePortTable)
{
    static std::vector<uint16_t> ports;
    ports.clear();
    port_access_table.write8 = [](uint8_t value, uint16_t port) {
        ports.push_back(port);
        port_out8(value, port);
    };
    serial_port_init(0x3f8, 115200);
    EXPECT_EQ(ports, (std::vector<uint16_t>{0x3fb, 0x3f9, 0x3fa, 0x3fc, 0x3fb, 0x3f8, 0x3f9, 0x3fb}));
}

TEST_F(SerialPort, ReadBaudRestoresLineControl)
{
    fake_uart *u = fake_uart_at(0x2f8);
    u->lcr = 0x1b;
    u->dll = 0x80;
    u->dlm = 0x01;  // divisor 384
    EXPECT_EQ(serial_read_baud(0x2f8), 300u);
    EXPECT_EQ(u->lcr, 0x1b);
    u->dll = u->dlm = 0;  // never programmed: no division by zero
    EXPECT_EQ(serial_read_baud(0x2f8), 9600u);
}

struct cmdline_row {
    const char *cmdline;
    uint16_t port;     // serial_base afterwards, 0 for none
    uint32_t divisor;  // on that port
};

TEST_F(SerialPort, EarlyConsoleFromCmdline)
{
    const cmdline_row rows[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"quiet earlyprintk=ttyS0,38400 debug", 0x3f8, 3},
        {"earlyprintk=,ttyS0,38400", 0x3f8, 3},
        {"earlyprintk=serial,0x2f8,57600", 0x2f8, 2},
        {"earlyprintk=serial,ttyS1 earlyprintk=serial", 0x3f8, 12},  // the last one counts
        {"earlyprintk=vga console=uart8250,io,0x3f8,115200", 0x3f8, 1},
        {"console=uart8250,io,0x2f8,38400", 0x2f8, 3},
        {"earlyprintk= console=uart,io,0x3f8,9600", 0x3f8, 12},  // empty earlyprintk
        {"earlyprintk=serial,ttyS1 earlyprintk=vga", 0, 0},      // the last one says vga
        {"console=ttyS0,115200", 0, 0},
        {"console=uart,io,0,115200", 0, 0},
        {"earlyprintk", 0, 0},
        {"", 0, 0},
    };
    for (const cmdline_row &row : rows) {
        SCOPED_TRACE(row.cmdline);
        fake_machine_reset();
        serial_base = 0;
        set_cmdline(row.cmdline);
        early_console_from_cmdline();
        EXPECT_EQ(serial_base, row.port);
        if (row.port) {
            EXPECT_EQ(divisor_of(fake_uart_at(row.port)), row.divisor);
        } else {
            EXPECT_TRUE(fake.port_writes.empty());
        }
    }
}

TEST_F(SerialPort, ConsoleNotReadWhenEarlyprintkSetAPort)
{
    set_cmdline("console=uart8250,io,0x3f8,115200 earlyprintk=serial,ttyS1,9600");
    early_console_from_cmdline();
    EXPECT_EQ(serial_base, 0x2f8u);
    EXPECT_EQ(divisor_of(fake_uart_at(0x2f8)), 12u);
    EXPECT_TRUE(writes_to(0x3f8).empty());
}

TEST_F(SerialPort, ConsoleNotReadWhenAPortIsAlreadySet)
{
    serial_base = 0x2f8;
    set_cmdline("console=uart8250,io,0x3f8,115200");
    early_console_from_cmdline();
    EXPECT_EQ(serial_base, 0x2f8u);
    EXPECT_TRUE(fake.port_writes.empty());
}

TEST_F(SerialPort, NoCommandLineLeavesSerialOff)
{
    early_console_from_cmdline();
    EXPECT_EQ(serial_base, 0u);
    EXPECT_TRUE(fake.port_writes.empty());
}

TEST_F(SerialPort, ConsoleWithoutRateKeepsTheUartsRate)
{
    fake_uart *u = fake_uart_at(0x2f8);
    u->lcr = 0x03;
    u->dll = 2;  // 57600
    set_cmdline("console=uart,io,0x2f8");
    early_console_from_cmdline();
    EXPECT_EQ(serial_base, 0x2f8u);
    EXPECT_EQ(divisor_of(u), 2u);
    EXPECT_EQ(u->lcr, 0x03);
    // Reprogrammed: the whole initialisation ran after the read-back.
    EXPECT_EQ(writes_to(0x2f8).size(), 2u + 8u);
}

TEST_F(SerialPort, ConsoleWithoutRateOnUnprogrammedUartUsesDefault)
{
    set_cmdline("console=uart8250,io,0x2f8");
    early_console_from_cmdline();
    EXPECT_EQ(serial_base, 0x2f8u);
    EXPECT_EQ(divisor_of(fake_uart_at(0x2f8)), 12u);
}

// The values are cut to 31 and 63 bytes before parsing: here the cut leaves the rate
// 1152 (divisor 100) of 115200 (divisor 1).
TEST_F(SerialPort, LongValuesAreCutBeforeParsing)
{
    std::string earlyprintk = "serial,0x" + std::string(14, '0') + "2f8,115200";
    ASSERT_EQ(earlyprintk.find("1152") + 4, 31u);
    set_cmdline(("earlyprintk=" + earlyprintk).c_str());
    early_console_from_cmdline();
    EXPECT_EQ(serial_base, 0x2f8u);
    EXPECT_EQ(divisor_of(fake_uart_at(0x2f8)), 100u);

    fake_machine_reset();
    serial_base = 0;
    std::string console = "uart8250,io,0x" + std::string(41, '0') + "3f8,115200";
    ASSERT_EQ(console.find("1152") + 4, 63u);
    set_cmdline(("console=" + console).c_str());
    early_console_from_cmdline();
    EXPECT_EQ(serial_base, 0x3f8u);
    EXPECT_EQ(divisor_of(fake_uart_at(0x3f8)), 100u);
}

}  // namespace
