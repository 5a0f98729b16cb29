// Unpacking throughput of the image's own unpacker (zstd 1.5.7 and the unpacker compiled
// with the image's flags, with the image's memcpy, memmove and memset) against Debian's
// libzstd decompressing the same frame, interleaved in one run; then the image's size
// overhead, init_size against the kernel's run-time size, and the unpacker's heap use.
//
// Run: bench_unpack [--benchmark_repetitions=N] [image image.elf kernel.elf]

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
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

struct bench_input {
    std::vector<uint8_t> file;
    std::vector<uint8_t> payload;
    uint32_t output_size = 0, reloc_end = 0, mem_size = 0, init_size = 0;
    uint8_t *output = nullptr;
    size_t output_span = 0;
    elf_image kernel;
};

bench_input input;

uint32_t load_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool load_input(const char *image_path, const char *image_elf_path, const char *kernel_elf_path)
{
    std::ifstream in(image_path, std::ios::binary);
    input.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (input.file.size() < 0x1000) {
        std::fprintf(stderr, "bench_unpack: cannot read %s\n", image_path);
        return false;
    }
    uint32_t pm_start = (input.file[0x1f1] + 1u) * 512u;
    uint32_t payload_offset = load_u32(&input.file[0x248]), payload_length = load_u32(&input.file[0x24c]);
    input.init_size = load_u32(&input.file[0x260]);
    const uint8_t *payload = &input.file[pm_start + payload_offset];
    input.payload.assign(payload, payload + payload_length);
    input.output_size = load_u32(payload + payload_length - 4);

    elf_image elf;
    std::string error;
    uint64_t reloc_end_at, mem_size_at;
    if (!elf_read(image_elf_path, &elf, &error) || !elf_symbol_value(elf, "kernel_reloc_end", &reloc_end_at) ||
        !elf_symbol_value(elf, "kernel_mem_size", &mem_size_at)) {
        std::fprintf(stderr, "bench_unpack: %s: no image symbols %s\n", image_elf_path, error.c_str());
        return false;
    }
    input.reloc_end = load_u32(&input.file[reloc_end_at]);
    input.mem_size = load_u32(&input.file[mem_size_at]);
    if (!elf_read(kernel_elf_path, &input.kernel, &error)) {
        std::fprintf(stderr, "bench_unpack: %s\n", error.c_str());
        return false;
    }

    input.output_span = image_output_span(input.output_size, input.mem_size);
    void *m = mmap(nullptr, input.output_span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    input.output = (uint8_t *)m;
    // Faulted in once here, so that no run pays for the first touch.
    std::memset(input.output, 0, input.output_span);
    return true;
}

void report_failure(const char *message)
{
    std::fprintf(stderr, "unpacker: %s\n", message);
}

int64_t run_image_unpacker(uint64_t virtual_base)
{
    kernel_payload payload{input.payload.data(), (uint32_t)input.payload.size(), input.output_size, input.reloc_end};
    return unpack_kernel_payload(&payload, (uint64_t)(uintptr_t)input.output, virtual_base, report_failure);
}

void BM_image_unpacker(benchmark::State &state)
{
    uint64_t virtual_base = KERNEL_PHYS_START + (uint64_t)state.range(0);
    for (auto _ : state) {
        if (run_image_unpacker(virtual_base) < 0) {
            state.SkipWithError("image unpacker failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * input.output_size);
}

// Decompression alone, through the image's zstd build: tells the library's share of the
// unpacker's time from the segment moves and relocations.
void BM_image_zstd(benchmark::State &state)
{
    std::vector<uint8_t> workspace(image_ZSTD_estimateDCtxSize() + 8);
    ZSTD_DCtx *context = image_ZSTD_initStaticDCtx(workspace.data(), workspace.size());
    for (auto _ : state) {
        size_t n = image_ZSTD_decompressDCtx(context, input.output, input.output_size, input.payload.data(),
                                             input.payload.size() - 4);
        if (image_ZSTD_isError(n) || n != input.output_size) {
            state.SkipWithError("image zstd failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * input.output_size);
}

// Debian's libzstd on the same frame; with place_segments, followed by the unpacker's
// segment moves done by the C library: the hosted counterpart of the whole unpacker at the
// link-time base.
void BM_libzstd(benchmark::State &state, bool place_segments)
{
    ZSTD_DCtx *context = ZSTD_createDCtx();
    for (auto _ : state) {
        size_t n = ZSTD_decompressDCtx(context, input.output, input.output_size, input.payload.data(),
                                       input.payload.size() - 4);
        if (ZSTD_isError(n) || n != input.output_size) {
            state.SkipWithError("libzstd failed");
            break;
        }
        if (place_segments)
            for (const elf64_program_header &segment : input.kernel.segments)
                if (segment.p_type == ELF_PT_LOAD)
                    std::memmove(input.output + (segment.p_paddr - KERNEL_PHYS_START),
                                 input.output + segment.p_offset, segment.p_filesz);
        benchmark::ClobberMemory();
    }
    ZSTD_freeDCtx(context);
    state.SetBytesProcessed((int64_t)state.iterations() * input.output_size);
}

// Keeps the median throughput of every benchmark while printing as usual.
class median_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> median_bytes_per_second;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                median_bytes_per_second[run.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// The heap the image gives the unpacker, empty.
void reset_heap()
{
    boot_heap_init();
    heap_cursor = heap_start;
    heap_live_count = 0;
}

}  // namespace

BENCHMARK(BM_image_unpacker)->Name("image_unpacker/link_base")->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_image_unpacker)->Name("image_unpacker/relocated")->Arg(0x2e00000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_image_zstd)->Name("image_zstd")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_libzstd, plain, false)->Name("debian_libzstd")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_libzstd, placed, true)->Name("debian_libzstd_placed")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Repetitions interleaved at random, so that a slow spell of the machine hits every
    // contender alike; the medians are compared.
    std::vector<char *> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repetitions = "--benchmark_repetitions=12";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {interleave.data(), repetitions.data(), aggregates.data()});
    int count = (int)args.size();
    benchmark::Initialize(&count, args.data());

    const char *image_path = BOOT_BENCH_IMAGE, *image_elf = BOOT_BENCH_IMAGE_ELF, *kernel_elf = BOOT_BENCH_KERNEL_ELF;
    if (count == 4) {
        image_path = args[1];
        image_elf = args[2];
        kernel_elf = args[3];
    } else if (count != 1) {
        std::fprintf(stderr, "usage: bench_unpack [benchmark options] [image image.elf kernel.elf]\n");
        return 2;
    }
    if (!load_input(image_path, image_elf, kernel_elf))
        return 1;
    reset_heap();

    // Heap use of one unpacking, and that it works at all before anything is timed.
    heap_high_water = 0;
    if (run_image_unpacker(KERNEL_PHYS_START + 0x2e00000) < 0 || heap_live_count != 0)
        return 1;
    uint64_t peak_heap = heap_high_water;

    median_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double image = reporter.median_bytes_per_second["image_unpacker/link_base"];
    double image_relocated = reporter.median_bytes_per_second["image_unpacker/relocated"];
    double image_zstd = reporter.median_bytes_per_second["image_zstd"];
    double libzstd = reporter.median_bytes_per_second["debian_libzstd"];
    double libzstd_placed = reporter.median_bytes_per_second["debian_libzstd_placed"];
    uint64_t kernel_run_size = 0;
    for (const elf64_program_header &segment : input.kernel.segments)
        if (segment.p_type == ELF_PT_LOAD)
            kernel_run_size = std::max<uint64_t>(kernel_run_size, segment.p_paddr - KERNEL_PHYS_START + segment.p_memsz);
    size_t overhead = input.file.size() - input.payload.size();

    std::printf("\npayload: %zu bytes compressed, %u bytes unpacked (%s)\n", input.payload.size(), input.output_size,
                image_path);
    if (libzstd > 0) {
        std::printf("ratio image unpacker / Debian libzstd (median throughput): %.3f\n", image / libzstd);
        std::printf("ratio image unpacker relocated / Debian libzstd: %.3f\n", image_relocated / libzstd);
        std::printf("ratio image zstd alone / Debian libzstd: %.3f\n", image_zstd / libzstd);
        std::printf("ratio image unpacker / Debian libzstd with the same segment moves by glibc: %.3f\n",
                    image / libzstd_placed);
    }
    std::printf("image overhead (file size minus payload): %zu bytes (file %zu)\n", overhead, input.file.size());
    std::printf("init_size: 0x%x (%u) against the kernel's run-time size 0x%llx (%llu; kernel_mem_size 0x%x)\n",
                input.init_size, input.init_size, (unsigned long long)kernel_run_size,
                (unsigned long long)kernel_run_size, input.mem_size);
    std::printf("zstd workspace: %zu bytes; peak heap use: %llu of %u bytes\n", image_ZSTD_estimateDCtxSize(),
                (unsigned long long)peak_heap, (unsigned)BOOT_HEAP_SIZE);
    return 0;
}
