#pragma once
// A simulated SEV hypervisor behind the fake VMGEXIT: the GHCB MSR protocol (SEV
// information, CPUID, GHCB registration, page-state changes, run at VMPL, features,
// termination) and the GHCB page exchange (CPUID, port I/O with string data, RDTSC,
// RDTSCP, termination). CPUID answers come from fake.cpuid_table, port input from
// port_input; every request is recorded. Tests make it answer wrongly through the knobs
// or tamper with a reply in after_exchange.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "guest/ghcb.h"

struct sev_port_output {
    uint16_t port;
    unsigned size;
    uint32_t value;
};

struct sev_hypervisor {
    uint16_t version_min = 1, version_max = 2;
    uint64_t features = 1 | 1u << 5;  // SEV-SNP and SVSM support
    uint64_t tsc = 0x1122334455667788, tsc_aux = 0x2a;
    uint32_t page_state_error = 0, vmpl_error = 0;
    bool wrong_response_codes = false;   // every MSR response carries code 0xfff
    bool refuse_registration = false;    // answers a registration with another frame
    bool keep_valid_bits_clear = false;  // returns registers without marking them valid
    bool input_above_size = false;       // an IN reply sets every rax bit above the data size

    std::vector<uint64_t> msr_requests;                      // every GHCB MSR value at a VMGEXIT
    std::vector<uint64_t> ghcb_exit_codes;                   // every GHCB exchange
    uint64_t last_exit_info_1 = 0, last_exit_info_2 = 0;     // as the last exchange sent them
    std::vector<std::pair<uint64_t, unsigned>> page_states;  // (frame number, operation)
    std::map<uint16_t, std::deque<uint32_t>> port_input;     // consumed per port; 0xff.. when empty
    std::vector<sev_port_output> port_outputs;
    std::vector<uint64_t> ioio_counts;  // exit_info_2 of each string exchange
    bool terminated = false;
    uint32_t termination_set = 0, termination_code = 0;
    uint64_t ghcb_termination_info = 0;  // exit_info_1/2 of a GHCB termination request
    uint64_t ghcb_termination_bits = 0;

    std::function<void(ghcb *)> after_exchange;  // runs after each GHCB exchange's reply
};

// Routes the fake VMGEXIT to hv (until the next fake_machine_reset).
void sev_hypervisor_install(sev_hypervisor *hv);
