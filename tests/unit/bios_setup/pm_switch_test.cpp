// The A20 gate's methods in their order, and the switch's port writes, tables and jump.
#include <string>
#include <vector>

#include "bios_setup/pm_switch.h"
#include "bios_setup/rm_arch.h"
#include "tests/unit/bios_setup/setup_fixture.h"

namespace {

// A machine whose A20 gate opens only through the methods it honours; it records which
// methods the setup tried, in order.
struct a20_machine {
    bool bios_opens = false, kbc_opens = false, port92_opens = false;
    bool kbc_present = true;
    // A data byte at port 0x60 has a meaning only through the command sent before it, so the last
    // one is remembered.
    uint8_t kbc_last_command = 0;
    std::vector<std::string> tried;

    // The handlers keep a pointer to this object, so it has to stay at its address while they are
    // installed.
    void install()
    {
        fake_bios.a20_open = false;
        fake_bios.bios = [this](uint8_t n, bios_reg_image &r) {
            // The attempt is noted whether it works or not, and the flags are left alone, so only
            // a probe of the gate can tell the setup that the BIOS opened it.
            if (n == 0x15 && (uint16_t)r.eax == 0x2401) {
                tried.push_back("bios");
                if (bios_opens)
                    fake_bios.a20_open = true;
            }
        };
        fake_bios.port_in = [this](uint16_t port, uint8_t *value) {
            if (port == 0x64) {
                *value = kbc_present ? 0x00 : 0xff;
                return true;
            }
            if (port == 0x60 || port == 0x92) {
                *value = port == 0x92 ? 0x01 : 0x00;
                return true;
            }
            return false;
        };
        fake_bios.port_out = [this](uint16_t port, uint8_t value) {
            if (port == 0x64)
                kbc_last_command = value;
            // Command 0xd1 announces a new output port value, and 0xdf is the one that opens the
            // gate.
            if (port == 0x60 && kbc_last_command == 0xd1 && value == 0xdf) {
                tried.push_back("kbc");
                if (kbc_opens)
                    fake_bios.a20_open = true;
            }
            if (port == 0x92) {
                tried.push_back(value == 0x02 ? "port92" : "port92 bad value");
                if (port92_opens)
                    fake_bios.a20_open = true;
            }
        };
    }
};

class SetupA20 : public SetupTest {
  protected:
    a20_machine machine;
    void SetUp() override
    {
        SetupTest::SetUp();
        machine.install();
    }
};

TEST_F(SetupA20, TheProbeSeesTheWrapAndRestoresMemory)
{
    fake_bios.linear[0x200] = 0x5a;
    EXPECT_EQ(a20_is_open(32), 0);
    // The probe writes to memory that is in use, so the byte it found must be back, with the gate
    // closed and with it open.
    EXPECT_EQ(fake_bios.linear[0x200], 0x5a);
    fake_bios.a20_open = true;
    EXPECT_NE(a20_is_open(32), 0);
    EXPECT_EQ(fake_bios.linear[0x200], 0x5a);
    EXPECT_EQ(fake_bios.fs, 0);  // the caller's FS and GS are back
    EXPECT_EQ(fake_bios.gs, 0);
}

TEST_F(SetupA20, AlreadyOpenTouchesNothing)
{
    fake_bios.a20_open = true;
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_TRUE(machine.tried.empty());
    EXPECT_TRUE(fake_bios.calls.empty());
    EXPECT_TRUE(fake_writes_to(0x60, 0x64).empty());
    EXPECT_TRUE(fake_writes_to(0x92, 0x92).empty());
}

TEST_F(SetupA20, MethodsInOrderUntilOneWorks)
{
    // The last row would open through the 8042 if it were asked, which shows that the method is
    // skipped because the controller is absent.
    struct row {
        const char *what;
        bool bios, kbc, port92, kbc_present;
        std::vector<std::string> tried;
    } rows[] = {
        {"the BIOS opens it", true, false, false, true, {"bios"}},
        {"the 8042 opens it", false, true, false, true, {"bios", "kbc"}},
        {"only port 0x92", false, false, true, true, {"bios", "kbc", "port92"}},
        {"no 8042: straight to port 0x92", false, true, true, false, {"bios", "port92"}},
    };
    for (const row &r : rows) {
        setup_state_reset();
        // Assigning in place keeps the address the handlers use and clears the list of methods
        // tried. install then closes the gate again for the new row.
        machine = a20_machine{};
        machine.bios_opens = r.bios;
        machine.kbc_opens = r.kbc;
        machine.port92_opens = r.port92;
        machine.kbc_present = r.kbc_present;
        machine.install();
        EXPECT_EQ(a20_enable(), 0) << r.what;
        EXPECT_EQ(machine.tried, r.tried) << r.what;
        EXPECT_TRUE(fake_bios.a20_open) << r.what;
    }
}

TEST_F(SetupA20, KeyboardControllerWait)
{
    // Absent (0xff): given up after 32 readings.
    machine.kbc_present = false;
    EXPECT_EQ(kbc_wait_input_empty(), -1);
    // 0xff also looks like a full output buffer, so each reading drains a byte, except the
    // thirty-second, after which the wait gives up.
    EXPECT_EQ(fake_writes_to(0x80, 0x80).size(), 32u + 31u);  // a delay per reading, one per drained byte

    // A full output buffer is drained; a full input buffer is waited on.
    setup_state_reset();
    // One pass with a byte to drain, two with the input buffer full, then ready. The last status
    // repeats if the setup reads on, but next stays at 4.
    std::vector<uint8_t> statuses = {0x01, 0x02, 0x02, 0x00};
    size_t next = 0;
    int data_reads = 0;
    fake_bios.port_in = [&](uint16_t port, uint8_t *value) {
        if (port == 0x64) {
            *value = statuses[next < statuses.size() ? next++ : statuses.size() - 1];
            return true;
        }
        if (port == 0x60) {
            ++data_reads;
            *value = 0;
            return true;
        }
        return false;
    };
    EXPECT_EQ(kbc_wait_input_empty(), 0);
    EXPECT_EQ(next, 4u);
    EXPECT_EQ(data_reads, 1);
}

class SetupSwitch : public SetupA20 {
  protected:
    void SetUp() override
    {
        SetupA20::SetUp();
        // With the gate already open the tests reach the switch itself at once, without trying any
        // method.
        fake_bios.a20_open = true;
        setup_zero_page.hdr.code32_start = 0x100000;
    }
};

TEST_F(SetupSwitch, MasksInterruptsLoadsTablesAndJumps)
{
    EXPECT_TRUE(fake_runs_into_halt([] { pm_switch_prepare(); }));
    EXPECT_FALSE(fake_bios.interrupts_enabled);
    // Each write is followed by the port 0x80 delay.
    const std::vector<std::pair<uint16_t, uint32_t>> expected = {
        {0x70, 0x80}, {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb},
    };
    std::vector<std::pair<uint16_t, uint32_t>> writes;
    const auto &all = fake.port_writes;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].port == 0x80)
            continue;
        writes.push_back({all[i].port, all[i].value});
        // The last write needs its delay as well, so a list that ends without one fails.
        EXPECT_TRUE(i + 1 < all.size() && all[i + 1].port == 0x80) << std::hex << all[i].port;
    }
    EXPECT_EQ(writes, expected);

    const uint8_t empty[6] = {};
    EXPECT_EQ(std::memcmp(fake_bios.idt, empty, 6), 0);
    // The first two bytes are the limit, low byte first. A limit is the size less one, so 0x27
    // means 40 bytes, or five descriptors.
    EXPECT_EQ(fake_bios.gdt[0] | fake_bios.gdt[1] << 8, 0x27);
    ASSERT_TRUE(fake_bios.jumped);
    EXPECT_EQ(fake_bios.jump_entry, 0x100000u);
    // Protected mode code does not use the setup's segment, so it gets the linear address: the
    // segment times 16 plus the offset.
    EXPECT_EQ(fake_bios.jump_zero_page, ((uint32_t)fake_bios.ds << 4) + rm_arch_segment_offset(&setup_zero_page));
}

TEST_F(SetupSwitch, TheLoadersHookOwnsInterruptsAndNmis)
{
    // A far pointer with segment 0x9000 and offset 0x1234. When it is set, the setup calls it
    // instead of turning off interrupts and NMIs itself, so both are left as they were.
    setup_zero_page.hdr.realmode_swtch = 0x9000'1234;
    EXPECT_TRUE(fake_runs_into_halt([] { pm_switch_prepare(); }));
    EXPECT_EQ(fake_bios.far_calls, std::vector<uint32_t>{0x9000'1234});
    EXPECT_TRUE(fake_bios.interrupts_enabled);
    EXPECT_TRUE(fake_writes_to(0x70, 0x70).empty());
    EXPECT_TRUE(fake_bios.jumped);
}

}  // namespace

namespace {

uint32_t cheap_port_writes;
// 0xff at the status port makes the 8042 look absent, so each pass goes on to port 0x92.
uint8_t cheap_read8(uint16_t port)
{
    return port == 0x64 ? 0xff : 0x00;
}
void cheap_write8(uint8_t, uint16_t)
{
    ++cheap_port_writes;
}
void cheap_write16(uint16_t, uint16_t) {}

TEST_F(SetupSwitch, AGateThatNeverOpensHaltsWithTheMessage)
{
    // Every pass probes 2 x 0x200000 times; the port table's cheap stand-ins keep the
    // half-billion probes affordable (the table is the setup's own seam for ports).
    fake_bios.a20_open = false;
    fake_bios.bios = nullptr;
    // Goes around the fixture's port handlers and their log of writes, so this test can check only
    // the BIOS calls, the text and the tables.
    rm_port_table = {cheap_read8, cheap_write8, cheap_write16};
    EXPECT_TRUE(fake_runs_into_halt([] { pm_switch_prepare(); }));
    EXPECT_FALSE(fake_bios.jumped);
    const uint8_t untouched[6] = {};
    EXPECT_EQ(std::memcmp(fake_bios.gdt, untouched, 6), 0);  // nothing of the switch happened
    EXPECT_EQ(fake_bios.teletype, "A20 gate not responding, unable to boot...\r\n");
    EXPECT_FALSE(fake_bios.interrupts_enabled);
    // Each pass asks the BIOS once, so the number of calls shows that the setup gives up after 255
    // passes.
    EXPECT_EQ(fake_bios_calls_of(0x15, 0x2401, true).size(), 255u);
}

}  // namespace
