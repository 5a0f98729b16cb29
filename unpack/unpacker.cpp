#include "unpack/unpacker.h"

#include "runtime/heap.h"
#include "runtime/messages.h"
#include "runtime/string_routines.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"
#include "zstd_errors.h"

static const char out_of_memory_message[] = "Out of memory while allocating zstd_dctx";
static const char corrupt_message[] = "ZSTD-compressed data is corrupt";

int64_t report_zstd_error(size_t result, unpack_error_routine error_routine)
{
    const char *message;
    switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_memory_allocation:
        message = "ZSTD decompressor ran out of memory";
        break;
    case ZSTD_error_prefix_unknown:
        message = "Input is not in the ZSTD format (wrong magic bytes)";
        break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
        message = corrupt_message;
        break;
    default:
        message = "ZSTD-compressed data is probably corrupt";
        break;
    }
    error_routine(message);
    return -1;
}

// Decompresses the whole frame into the output in one forward pass; the static context
// lives in a heap workspace released on every way out. Returns 0 or -1 (reported).
static int decompress_payload(const kernel_payload *payload, uint8_t *output, unpack_error_routine error_routine)
{
    // The library's own figure: a constant from another library version would be wrong.
    size_t workspace_size = ZSTD_estimateDCtxSize();
    void *workspace = boot_alloc((int32_t)workspace_size);
    if (!workspace) {
        error_routine(out_of_memory_message);
        return -1;
    }
    int status = 0;
    ZSTD_DCtx *context = ZSTD_initStaticDCtx(workspace, workspace_size);
    if (!context) {
        error_routine(out_of_memory_message);
        status = -1;
    } else {
        // The frame's length leaves out the size trailer behind it.
        size_t frame_length = ZSTD_findFrameCompressedSize(payload->frame, payload->compressed_size);
        if (ZSTD_isError(frame_length)) {
            report_zstd_error(frame_length, error_routine);
            status = -1;
        } else {
            size_t produced = ZSTD_decompressDCtx(context, output, payload->output_size, payload->frame, frame_length);
            if (ZSTD_isError(produced)) {
                report_zstd_error(produced, error_routine);
                status = -1;
            } else if (produced != payload->output_size) {
                // Short output would leave stale bytes where the relocation lists are read.
                error_routine(corrupt_message);
                status = -1;
            }
        }
    }
    boot_free(workspace);
    return status;
}

// The entries name fields that need not be aligned.
static int32_t load_s32(uint64_t address)
{
    int32_t value;
    __builtin_memcpy(&value, (const void *)address, sizeof value);
    return value;
}

static void add_u32(uint64_t address, uint32_t addend)
{
    uint32_t value;
    __builtin_memcpy(&value, (const void *)address, sizeof value);
    value += addend;
    __builtin_memcpy((void *)address, &value, sizeof value);
}

static void add_u64(uint64_t address, uint64_t addend)
{
    uint64_t value;
    __builtin_memcpy(&value, (const void *)address, sizeof value);
    value += addend;
    __builtin_memcpy((void *)address, &value, sizeof value);
}

enum relocation_kind { relocation_add32, relocation_subtract32, relocation_add64 };

// Applies one list, read downward from cursor up to its 0 entry; returns the address of
// the 0 entry. Each entry is checked before its field is patched.
static uint64_t apply_relocation_list(uint64_t cursor, uint64_t output, uint64_t high, uint64_t delta,
                                      relocation_kind kind, const char *outside_message)
{
    for (;; cursor -= 4) {
        int32_t entry = load_s32(cursor);
        if (entry == 0)
            return cursor;
        uint64_t field = output + (uint64_t)(int64_t)entry + RELOC_ENTRY_BIAS;
        if (field < output || field > high)
            fatal_error(outside_message);
        switch (kind) {
        case relocation_add32:
            add_u32(field, (uint32_t)delta);
            break;
        case relocation_subtract32:
            add_u32(field, 0u - (uint32_t)delta);
            break;
        case relocation_add64:
            add_u64(field, delta);
            break;
        }
    }
}

// The file header and the program headers are copied out first: the moves overwrite the
// start of the output.
int64_t place_kernel_segments(uint8_t *output)
{
    elf64_file_header header;
    boot::memcpy(&header, output, sizeof header);
    uint32_t magic;
    __builtin_memcpy(&magic, header.e_ident, sizeof magic);
    if (magic != ELF_MAGIC)
        fatal_error("Kernel is not a valid ELF file");

    size_t table_size = (size_t)header.e_phnum * sizeof(elf64_program_header);
    elf64_program_header *table = (elf64_program_header *)boot_alloc((int32_t)table_size);
    if (!table)
        fatal_error("Failed to allocate space for phdrs");
    boot::memcpy(table, output + header.e_phoff, table_size);

    for (uint32_t i = 0; i < header.e_phnum; ++i) {
        const elf64_program_header *segment = &table[i];
        if (segment->p_type != ELF_PT_LOAD)
            continue;
        if (segment->p_align & (KERNEL_SEGMENT_ALIGNMENT - 1))
            fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
        boot::memmove(output + (segment->p_paddr - KERNEL_PHYS_START), output + segment->p_offset, segment->p_filesz);
    }
    boot_free(table);
    return (int64_t)(header.e_entry - KERNEL_PHYS_START);
}

void apply_relocation_lists(const kernel_payload *payload, uint64_t output, uint64_t delta)
{
    uint64_t high = output + payload->reloc_end;
    uint64_t cursor = output + payload->output_size - 4;
    cursor =
        apply_relocation_list(cursor, output, high, delta, relocation_add32, "32-bit relocation outside of kernel!\n");
    cursor = apply_relocation_list(cursor - 4, output, high, delta, relocation_subtract32,
                                   "inverse 32-bit relocation outside of kernel!\n");
    apply_relocation_list(cursor - 4, output, high, delta, relocation_add64, "64-bit relocation outside of kernel!\n");
}

int64_t unpack_kernel_payload(const kernel_payload *payload, uint64_t output, uint64_t virtual_base,
                              unpack_error_routine error_routine)
{
    // Nobody has set the heap up on the UEFI road.
    if (!heap_start)
        boot_heap_init();

    if (decompress_payload(payload, (uint8_t *)output, error_routine) != 0)
        return -1;

    int64_t entry_offset = place_kernel_segments((uint8_t *)output);

    uint64_t delta = virtual_base - KERNEL_PHYS_START;
    if (delta != 0)
        apply_relocation_lists(payload, output, delta);
    return entry_offset;
}
