// Unpacking speed of the image's own unpacker (zstd 1.5.7 and the unpacker compiled with
// the image's flags, with the image's memcpy, memmove and memset) against Debian's libzstd
// and glibc's memmove doing the same work, on each payload; then the image's size overhead,
// init_size against the kernel's run-time size, and the unpacker's heap use.
//
// The contenders run call by call, interleaved in one process, in an order that rotates
// every round: on a shared machine a slow spell then hits each of them alike, and the
// ratio of two calls of one round varies far less than separate runs do. Medians and
// quartiles are over the rounds.
//
// Run: bench_unpack [--rounds=N] [NAME=IMAGE,IMAGE.ELF,KERNEL.ELF ...]

#include <sys/mman.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/heap.h"
#include "runtime/messages.h"
#include "tests/fakes/elf_reader.h"
#include "unpack/unpacker.h"

// The image's zstd, renamed in the combined object so that it stands beside Debian's.
extern "C" {
size_t image_ZSTD_estimateDCtxSize(void);
ZSTD_DCtx *image_ZSTD_initStaticDCtx(void *workspace, size_t size);
size_t image_ZSTD_decompressDCtx(ZSTD_DCtx *context, void *dst, size_t capacity, const void *src, size_t size);
unsigned image_ZSTD_isError(size_t result);
}

// The unpacker's allocations pass through here on their way to the image's heap.
static uint64_t heap_high_water;
// (ld -r --wrap=boot_alloc sent the unpacker's calls here; this call is the real one.)
extern "C" void *__wrap_boot_alloc(int32_t size)
{
    void *p = boot_alloc(size);
    if (p)
        heap_high_water = std::max<uint64_t>(heap_high_water, (uint64_t)(heap_cursor - heap_start));
    return p;
}

// The image's routines print through the early console, which the benchmark leaves out.
void warn_message(const char *text)
{
    std::fprintf(stderr, "unpacker warning: %s\n", text);
}

void fatal_error(const char *text)
{
    std::fprintf(stderr, "unpacker halted: %s\n", text);
    std::abort();
}

namespace {

// The virtual base of the relocated runs: every list has work to do.
const uint64_t relocated_base = KERNEL_PHYS_START + 0x2e00000;

struct bench_payload {
    std::string name, image_path;
    std::vector<uint8_t> file;
    std::vector<uint8_t> frame;  // the payload: zstd frame and size trailer
    uint32_t output_size = 0, reloc_end = 0, mem_size = 0, init_size = 0;
    uint32_t relocation_entries = 0;  // in the three lists together
    uint64_t run_size = 0;
    uint8_t *output = nullptr;
    elf_image kernel;
    ZSTD_DCtx *library_context = nullptr;
    ZSTD_DCtx *image_context = nullptr;
    std::vector<uint8_t> image_workspace;
};

uint32_t load_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The three lists are read backward from the end of the unpacked data, each ended in
// reading order by a zero entry.
uint32_t count_relocation_entries(const uint8_t *data, uint32_t size)
{
    uint32_t entries = 0, lists = 0;
    for (uint32_t at = size; at >= 4 && lists < 3; at -= 4) {
        if (load_u32(data + at - 4) == 0)
            ++lists;
        else
            ++entries;
    }
    return entries;
}

bool load_payload(bench_payload *p, const char *image_elf_path, const char *kernel_elf_path)
{
    std::ifstream in(p->image_path, std::ios::binary);
    p->file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (p->file.size() < 0x1000) {
        std::fprintf(stderr, "bench_unpack: cannot read %s\n", p->image_path.c_str());
        return false;
    }
    uint32_t pm_start = (p->file[0x1f1] + 1u) * 512u;
    uint32_t payload_offset = load_u32(&p->file[0x248]), payload_length = load_u32(&p->file[0x24c]);
    p->init_size = load_u32(&p->file[0x260]);
    const uint8_t *payload = &p->file[pm_start + payload_offset];
    p->frame.assign(payload, payload + payload_length);
    p->output_size = load_u32(payload + payload_length - 4);

    elf_image elf;
    std::string error;
    uint64_t reloc_end_at, mem_size_at;
    if (!elf_read(image_elf_path, &elf, &error) || !elf_symbol_value(elf, "kernel_reloc_end", &reloc_end_at) ||
        !elf_symbol_value(elf, "kernel_mem_size", &mem_size_at)) {
        std::fprintf(stderr, "bench_unpack: %s: no image symbols %s\n", image_elf_path, error.c_str());
        return false;
    }
    p->reloc_end = load_u32(&p->file[reloc_end_at]);
    p->mem_size = load_u32(&p->file[mem_size_at]);
    if (!elf_read(kernel_elf_path, &p->kernel, &error)) {
        std::fprintf(stderr, "bench_unpack: %s\n", error.c_str());
        return false;
    }
    for (const elf64_program_header &segment : p->kernel.segments)
        if (segment.p_type == ELF_PT_LOAD)
            p->run_size = std::max<uint64_t>(p->run_size, segment.p_paddr - KERNEL_PHYS_START + segment.p_memsz);

    size_t span = image_output_span(p->output_size, p->mem_size);
    void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    p->output = (uint8_t *)m;
    // Faulted in once here, so that no call pays for the first touch.
    std::memset(p->output, 0, span);

    p->library_context = ZSTD_createDCtx();
    size_t n = ZSTD_decompressDCtx(p->library_context, p->output, p->output_size, p->frame.data(), p->frame.size() - 4);
    if (ZSTD_isError(n) || n != p->output_size) {
        std::fprintf(stderr, "bench_unpack: %s: the payload does not decompress\n", p->image_path.c_str());
        return false;
    }
    p->relocation_entries = count_relocation_entries(p->output, p->output_size);
    p->image_workspace.resize(image_ZSTD_estimateDCtxSize() + 8);
    p->image_context = image_ZSTD_initStaticDCtx(p->image_workspace.data(), p->image_workspace.size());
    return p->library_context && p->image_context;
}

void report_failure(const char *message)
{
    std::fprintf(stderr, "unpacker: %s\n", message);
}

kernel_payload image_inputs(const bench_payload &p)
{
    return kernel_payload{p.frame.data(), (uint32_t)p.frame.size(), p.output_size, p.reloc_end};
}

// Phases of one call; a whole call has only its total.
enum phase { phase_decompress, phase_moves, phase_relocations, phase_count };

struct call_times {
    double total = 0, phases[phase_count] = {};
};

typedef std::chrono::steady_clock bench_clock;

double seconds_since(bench_clock::time_point *start)
{
    bench_clock::time_point now = bench_clock::now();
    double s = std::chrono::duration<double>(now - *start).count();
    *start = now;
    return s;
}

bool image_whole(bench_payload &p, uint64_t virtual_base, call_times *t)
{
    kernel_payload inputs = image_inputs(p);
    bench_clock::time_point start = bench_clock::now();
    int64_t entry = unpack_kernel_payload(&inputs, (uint64_t)(uintptr_t)p.output, virtual_base, report_failure);
    t->total = seconds_since(&start);
    return entry >= 0;
}

// The unpacker's own steps one after the other, each timed: its zstd build, its segment
// moves (the image's memmove) and its relocation pass.
bool image_phased(bench_payload &p, call_times *t)
{
    kernel_payload inputs = image_inputs(p);
    bench_clock::time_point start = bench_clock::now();
    size_t n = image_ZSTD_decompressDCtx(p.image_context, p.output, p.output_size, p.frame.data(), p.frame.size() - 4);
    t->phases[phase_decompress] = seconds_since(&start);
    if (image_ZSTD_isError(n) || n != p.output_size)
        return false;
    place_kernel_segments(p.output);
    t->phases[phase_moves] = seconds_since(&start);
    apply_relocation_lists(&inputs, (uint64_t)(uintptr_t)p.output, relocated_base - KERNEL_PHYS_START);
    t->phases[phase_relocations] = seconds_since(&start);
    t->total = t->phases[phase_decompress] + t->phases[phase_moves] + t->phases[phase_relocations];
    return true;
}

// The hosted counterpart of the unpacker at the link-time base: Debian's libzstd, then the
// same segment moves by glibc's memmove.
bool library_placed(bench_payload &p, call_times *t)
{
    bench_clock::time_point start = bench_clock::now();
    size_t n = ZSTD_decompressDCtx(p.library_context, p.output, p.output_size, p.frame.data(), p.frame.size() - 4);
    t->phases[phase_decompress] = seconds_since(&start);
    if (ZSTD_isError(n) || n != p.output_size)
        return false;
    for (const elf64_program_header &segment : p.kernel.segments)
        if (segment.p_type == ELF_PT_LOAD)
            std::memmove(p.output + (segment.p_paddr - KERNEL_PHYS_START), p.output + segment.p_offset,
                         segment.p_filesz);
    t->phases[phase_moves] = seconds_since(&start);
    t->total = t->phases[phase_decompress] + t->phases[phase_moves];
    return true;
}

enum contender { image_link_base, image_relocated, image_steps, library_steps, contender_count };

struct payload_times {
    std::vector<call_times> calls[contender_count];
};

bool run_round(bench_payload &p, unsigned round, payload_times *times)
{
    for (unsigned k = 0; k < contender_count; ++k) {
        contender c = (contender)((round + k) % contender_count);
        call_times t;
        bool ok = false;
        switch (c) {
        case image_link_base:
            ok = image_whole(p, KERNEL_PHYS_START, &t);
            break;
        case image_relocated:
            ok = image_whole(p, relocated_base, &t);
            break;
        case image_steps:
            ok = image_phased(p, &t);
            break;
        case library_steps:
            ok = library_placed(p, &t);
            break;
        case contender_count:
            break;
        }
        if (!ok) {
            std::fprintf(stderr, "bench_unpack: %s: a call failed\n", p.name.c_str());
            return false;
        }
        times->calls[c].push_back(t);
    }
    return true;
}

struct spread {
    double lower, median, upper;
};

// Quartiles by linear interpolation between the sorted values.
spread spread_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        double x = q * (double)(v.size() - 1);
        size_t i = (size_t)x;
        return i + 1 < v.size() ? v[i] + (x - (double)i) * (v[i + 1] - v[i]) : v[i];
    };
    return spread{at(0.25), at(0.5), at(0.75)};
}

template <typename F>
std::vector<double> per_round(const payload_times &t, F value)
{
    std::vector<double> out;
    for (size_t r = 0; r < t.calls[0].size(); ++r)
        out.push_back(value(r));
    return out;
}

// A throughput only where the work grows with the unpacked bytes (bytes not 0).
void print_time(const char *what, std::vector<double> seconds, uint32_t bytes)
{
    spread s = spread_of(seconds);
    std::printf("  %-44s %9.3f ms [%8.3f, %8.3f]", what, s.median * 1e3, s.lower * 1e3, s.upper * 1e3);
    if (bytes && s.median > 0)
        std::printf(" %7.2f GB/s", bytes / s.median / 1e9);
    std::printf("\n");
}

void print_ratio(const char *what, const spread &s)
{
    std::printf("  %-44s %9.3f    [%8.3f, %8.3f]\n", what, s.median, s.lower, s.upper);
}

// Prints one payload's figures; returns the same-work ratio.
double report_payload(const bench_payload &p, const payload_times &t)
{
    size_t overhead = p.file.size() - p.frame.size();
    std::printf("\npayload %s: %zu bytes compressed, %u bytes unpacked, %u relocation entries (%s)\n", p.name.c_str(),
                p.frame.size(), p.output_size, p.relocation_entries, p.image_path.c_str());
    std::printf("  image overhead %zu bytes (file %zu); init_size 0x%x (%u) against the kernel's run-time size "
                "0x%llx (%llu)\n",
                overhead, p.file.size(), p.init_size, p.init_size, (unsigned long long)p.run_size,
                (unsigned long long)p.run_size);
    std::printf(
        "  time per call over %zu interleaved rounds: median [quartiles], unpacked bytes per second at the median\n",
        t.calls[0].size());
    auto total = [&](contender c) { return per_round(t, [&](size_t r) { return t.calls[c][r].total; }); };
    auto phase_of = [&](contender c, phase ph) {
        return per_round(t, [&](size_t r) { return t.calls[c][r].phases[ph]; });
    };
    print_time("image unpacker, link-time base", total(image_link_base), p.output_size);
    print_time("image unpacker, relocated", total(image_relocated), p.output_size);
    print_time("  image zstd (decompression)", phase_of(image_steps, phase_decompress), p.output_size);
    print_time("  image segment moves", phase_of(image_steps, phase_moves), p.output_size);
    print_time("  image relocations", phase_of(image_steps, phase_relocations), 0);
    print_time("libzstd + glibc memmove", total(library_steps), p.output_size);
    print_time("  libzstd (decompression)", phase_of(library_steps, phase_decompress), p.output_size);
    print_time("  glibc memmove segment moves", phase_of(library_steps, phase_moves), p.output_size);

    // Throughput ratios of calls of the same round (time of the peer over time of the image).
    auto ratio = [&](contender peer, int peer_phase, contender mine, int my_phase) {
        return spread_of(per_round(t, [&](size_t r) {
            const call_times &a = t.calls[peer][r], &b = t.calls[mine][r];
            double x = peer_phase < 0 ? a.total : a.phases[peer_phase];
            double y = my_phase < 0 ? b.total : b.phases[my_phase];
            return x / y;
        }));
    };
    std::printf("  throughput ratios, image over hosted (median of the rounds' ratios [quartiles]):\n");
    print_ratio("image zstd / libzstd, decompression alone",
                ratio(library_steps, phase_decompress, image_steps, phase_decompress));
    print_ratio("image unpacker / libzstd alone", ratio(library_steps, phase_decompress, image_link_base, -1));
    spread same = ratio(library_steps, -1, image_link_base, -1);
    print_ratio("image unpacker / libzstd + glibc memmove", same);
    print_ratio("image relocated / libzstd + glibc memmove", ratio(library_steps, -1, image_relocated, -1));
    return same.median;
}

// The heap the image gives the unpacker, empty.
void reset_heap()
{
    boot_heap_init();
    heap_cursor = heap_start;
    heap_live_count = 0;
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned rounds = 15;
    std::vector<bench_payload> payloads;
    std::vector<std::string> elf_paths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('='), c1 = arg.find(','), c2 = arg.rfind(',');
        if (arg.rfind("--rounds=", 0) == 0 && std::atoi(arg.c_str() + 9) > 0) {
            rounds = (unsigned)std::atoi(arg.c_str() + 9);
        } else if (arg[0] != '-' && eq != std::string::npos && c1 > eq && c2 > c1) {
            bench_payload p;
            p.name = arg.substr(0, eq);
            p.image_path = arg.substr(eq + 1, c1 - eq - 1);
            payloads.push_back(std::move(p));
            elf_paths.push_back(arg.substr(c1 + 1, c2 - c1 - 1));
            elf_paths.push_back(arg.substr(c2 + 1));
        } else {
            std::fprintf(stderr, "usage: bench_unpack [--rounds=N] [NAME=IMAGE,IMAGE.ELF,KERNEL.ELF ...]\n");
            return 2;
        }
    }
    if (payloads.empty()) {
        const char *defaults[][4] = {
            {"large", BOOT_BENCH_LARGE_IMAGE, BOOT_BENCH_LARGE_IMAGE_ELF, BOOT_BENCH_LARGE_KERNEL_ELF},
            {"code", BOOT_BENCH_CODE_IMAGE, BOOT_BENCH_CODE_IMAGE_ELF, BOOT_BENCH_CODE_KERNEL_ELF},
            {"relocs", BOOT_BENCH_RELOCS_IMAGE, BOOT_BENCH_RELOCS_IMAGE_ELF, BOOT_BENCH_RELOCS_KERNEL_ELF},
        };
        for (const auto &d : defaults) {
            bench_payload p;
            p.name = d[0];
            p.image_path = d[1];
            payloads.push_back(std::move(p));
            elf_paths.push_back(d[2]);
            elf_paths.push_back(d[3]);
        }
    }
    for (size_t i = 0; i < payloads.size(); ++i)
        if (!load_payload(&payloads[i], elf_paths[2 * i].c_str(), elf_paths[2 * i + 1].c_str()))
            return 1;
    reset_heap();

    // Heap use of one unpacking, and that every payload unpacks before anything is timed.
    heap_high_water = 0;
    for (bench_payload &p : payloads) {
        kernel_payload inputs = image_inputs(p);
        if (unpack_kernel_payload(&inputs, (uint64_t)(uintptr_t)p.output, relocated_base, report_failure) < 0 ||
            heap_live_count != 0)
            return 1;
    }
    uint64_t peak_heap = heap_high_water;

    // One untimed round warms the caches and the branch predictors of every contender.
    std::vector<payload_times> times(payloads.size());
    for (unsigned round = 0; round <= rounds; ++round)
        for (size_t i = 0; i < payloads.size(); ++i)
            if (!run_round(payloads[i], round, &times[i]))
                return 1;
    for (payload_times &t : times)
        for (std::vector<call_times> &calls : t.calls)
            calls.erase(calls.begin());

    std::vector<double> same_work;
    for (size_t i = 0; i < payloads.size(); ++i)
        same_work.push_back(report_payload(payloads[i], times[i]));
    std::printf("\nzstd workspace: %zu bytes; peak heap use: %llu of %u bytes\n", image_ZSTD_estimateDCtxSize(),
                (unsigned long long)peak_heap, (unsigned)BOOT_HEAP_SIZE);
    for (size_t i = 0; i < payloads.size(); ++i)
        std::printf("same-work ratio %s: %.2f\n", payloads[i].name.c_str(), same_work[i]);
    for (const bench_payload &p : payloads)
        std::printf("relocation entries %s: %u\n", p.name.c_str(), p.relocation_entries);
    std::printf("image overhead (file size minus payload): %zu bytes\n",
                payloads[0].file.size() - payloads[0].frame.size());
    return 0;
}
