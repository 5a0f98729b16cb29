/*
 * Plays the hypervisor's side of a VMGEXIT. The installed handler reads the fake GHCB MSR: a
 * nonzero page-aligned value is taken as the address of a GHCB page to serve in place, and other
 * values go to the MSR protocol, whose response overwrites the MSR. Both paths record into the
 * caller's sev_hypervisor and share one CPUID lookup.
 */
#include "tests/fakes/sev_hypervisor.h"

#include <cstring>

#include "tests/fakes/arch_fake.h"

namespace {

// The table key holds the leaf in its high 32 bits and the subleaf in the low ones; an absent
// entry reads as zero. The numbering of reg matches the two-bit field of an MSR CPUID request.
uint32_t cpuid_register(uint32_t leaf, uint32_t subleaf, unsigned reg)
{
    auto it = fake.cpuid_table.find(uint64_t(leaf) << 32 | subleaf);
    if (it == fake.cpuid_table.end())
        return 0;
    const cpuid_result &r = it->second;
    return reg == 0 ? r.eax : reg == 1 ? r.ebx : reg == 2 ? r.ecx : r.edx;
}

uint32_t next_input(sev_hypervisor *hv, uint16_t port, unsigned size)
{
    auto &queue = hv->port_input[port];
    uint32_t value = 0xffffffffu;
    if (!queue.empty()) {
        value = queue.front();
        queue.pop_front();
    }
    // Four bytes need their own case because shifting a 32-bit one by 32 is undefined. With size 1
    // the mask is 0xff, so a drained port reads 0xff.
    return size == 4 ? value : value & ((1u << (8 * size)) - 1);
}

void mark(ghcb *g, unsigned bit)
{
    g->valid_bits[bit / 64] |= 1ull << (bit % 64);
}

void return_registers(sev_hypervisor *hv, ghcb *g, std::initializer_list<std::pair<uint64_t *, uint64_t>> values)
{
    // The guest's request marks go first; otherwise they could pass for registers returned here.
    g->valid_bits[0] = g->valid_bits[1] = 0;
    for (auto &v : values) {
        *v.first = v.second;
        // A field's bit is its byte offset divided by 8: offset 0x1f8 gives 63, the top bit of the
        // first word.
        if (!hv->keep_valid_bits_clear)
            mark(g, unsigned(((uint8_t *)v.first - (uint8_t *)g) / 8));
    }
}

void ghcb_exchange(sev_hypervisor *hv, ghcb *g)
{
    hv->ghcb_exit_codes.push_back(g->exit_code);
    uint64_t info1 = g->exit_info_1, info2 = g->exit_info_2;
    hv->last_exit_info_1 = info1;
    hv->last_exit_info_2 = info2;
    // Zero reports success, so it is set before the switch and only the default case replaces it;
    // the cases work from the saved info1.
    g->exit_info_1 = 0;
    switch (g->exit_code) {
    case 0x72: {
        uint32_t leaf = (uint32_t)g->rax, subleaf = (uint32_t)g->rcx;
        return_registers(hv, g,
                         {{&g->rax, cpuid_register(leaf, subleaf, 0)},
                          {&g->rbx, cpuid_register(leaf, subleaf, 1)},
                          {&g->rcx, cpuid_register(leaf, subleaf, 2)},
                          {&g->rdx, cpuid_register(leaf, subleaf, 3)}});
        break;
    }
    case 0x6e:
        return_registers(hv, g, {{&g->rax, hv->tsc & 0xffffffff}, {&g->rdx, hv->tsc >> 32}});
        break;
    case 0x87:
        return_registers(hv, g, {{&g->rax, hv->tsc & 0xffffffff}, {&g->rdx, hv->tsc >> 32}, {&g->rcx, hv->tsc_aux}});
        break;
    case 0x7b: {
        // For example, 0x03f80011 is a one-byte, non-string input from port 0x3f8.
        uint16_t port = uint16_t(info1 >> 16);
        unsigned size = (info1 & 0x10) ? 1 : (info1 & 0x20) ? 2 : 4;
        bool input = info1 & 1, string = info1 & 4;
        if (!string) {
            if (input)
                return_registers(
                    hv, g,
                    {{&g->rax, next_input(hv, port, size) | (hv->input_above_size ? ~uint64_t(0) << (8 * size) : 0)}});
            else
                hv->port_outputs.push_back({port, size, (uint32_t)g->rax});
            break;
        }
        hv->ioio_counts.push_back(info2);
        uint8_t *data = (uint8_t *)(uintptr_t)g->scratch_area;
        for (uint64_t i = 0; i < info2; i++) {
            // Zeroed each round because a one- or two-byte copy leaves the upper bytes untouched.
            uint32_t value = 0;
            if (input) {
                value = next_input(hv, port, size);
                memcpy(data + i * size, &value, size);
            } else {
                memcpy(&value, data + i * size, size);
                hv->port_outputs.push_back({port, size, value});
            }
        }
        g->valid_bits[0] = g->valid_bits[1] = 0;
        break;
    }
    case 0x80000018:  // run at VMPL 0: the SVSM's part is the fake's on_svsm_call
        break;
    case 0x8000fffe:
        hv->terminated = true;
        hv->ghcb_termination_info = info1;
        hv->ghcb_termination_bits = info2;
        break;
    default:
        g->exit_info_1 = 2;  // not supported
        break;
    }
    // Runs last, so a test's changes to the page override the reply.
    if (hv->after_exchange)
        hv->after_exchange(g);
}

void msr_protocol(sev_hypervisor *hv, uint64_t request)
{
    uint64_t code = request & 0xfff, response = 0;
    switch (code) {
    case 0x002:
        // With versions 1 to 2 this gives 0x0002000100000001.
        response = uint64_t(hv->version_max) << 48 | uint64_t(hv->version_min) << 32 | 0x001;
        break;
    case 0x004: {
        unsigned reg = (request >> 30) & 3;
        response = uint64_t(cpuid_register(uint32_t(request >> 32), 0, reg)) << 32 | 0x005;
        break;
    }
    case 0x012:
        // For request 0x5012 the answer is 0x5013, or 0x6013 when refusing.
        response = (hv->refuse_registration ? request + 0x1000 : request & ~uint64_t(0xfff)) | 0x013;
        break;
    case 0x014:
        // Request 0x0010000000005014 records frame 5, operation 1.
        hv->page_states.push_back({(request >> 12) & ((1ull << 40) - 1), unsigned((request >> 52) & 0xf)});
        response = uint64_t(hv->page_state_error) << 32 | 0x015;
        break;
    case 0x016:
        response = uint64_t(hv->vmpl_error) << 32 | 0x017;
        break;
    case 0x080:
        response = hv->features << 12 | 0x081;
        break;
    case 0x100:
        hv->terminated = true;
        hv->termination_set = (request >> 12) & 0xf;
        hv->termination_code = uint32_t(request >> 16);
        return;  // no response
    default:
        response = 0;
        break;
    }
    // Touches only the low twelve bits, so the payload stays as computed.
    if (hv->wrong_response_codes)
        response |= 0xfff;
    fake.msrs[MSR_GHCB] = response;
}

}  // namespace

void sev_hypervisor_install(sev_hypervisor *hv)
{
    fake.msrs[MSR_GHCB] = 0;
    // The lambda keeps the bare pointer, so hv must outlive every VMGEXIT that reaches it.
    fake.on_vmgexit = [hv] {
        uint64_t value = fake.msrs[MSR_GHCB];
        hv->msr_requests.push_back(value);
        // Zero is page-aligned too, but must not be dereferenced as a GHCB.
        if (value && (value & 0xfff) == 0)
            ghcb_exchange(hv, (ghcb *)(uintptr_t)value);
        else
            msr_protocol(hv, value);
    };
}
