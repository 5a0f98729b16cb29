#include "arch/cpu.h"
#include "arch/processor.h"
#include "paging/paging_depth.h"
#include "runtime/cmdline.h"
#include "runtime/string_routines.h"

#define CMDLINE_BORROW_AVOID_SIZE 0x800  // cmdline_size (2047) and the NUL

// Runs before the move, on the starter's map or the 32-bit entry's, with only the early
// interrupt table: nothing here may fault.
void depth_switch_perform(zero_page *block, uint64_t new_top_page, bool to_five_level)
{
    uint64_t image_size = (uint64_t)(uintptr_t)_end - (uint64_t)(uintptr_t)_head;
    uint64_t moved_end = new_top_page + PAGE_SIZE_4K;
    uint64_t cmdline = boot_cmdline_address();
    paging_avoid_range avoid[4] = {
        {(uint64_t)(uintptr_t)block, (uint64_t)(uintptr_t)block + ZERO_PAGE_SIZE},
        {cmdline, cmdline ? cmdline + CMDLINE_BORROW_AVOID_SIZE : 0},
        {(uint64_t)(uintptr_t)_head, (uint64_t)(uintptr_t)_end},
        {moved_end - image_size, moved_end},
    };
    uint64_t t = trampoline_area_choose(block, arch_low_memory_read16(arch_low_memory(), BDA_BASE_MEMORY_KIB),
                                        arch_low_memory_read16(arch_low_memory(), BDA_EBDA_SEGMENT), avoid, 4);
    trampoline_area = t;

    uint8_t *low = (uint8_t *)(uintptr_t)t;
    uint8_t *save = paging_moved_buffer(new_top_page, trampoline_save_area);
    boot::memcpy(save, low, TRAMPOLINE_AREA_SIZE);
    boot::memset(low, 0, TRAMPOLINE_AREA_SIZE);
    uint8_t *code = low + TRAMPOLINE_CODE_OFFSET;
    boot::memcpy(code, depth_switch_trampoline, DEPTH_SWITCH_BLOCK_SIZE);
    uint32_t target;
    boot::memcpy(&target, code + trampoline_patch_offset, sizeof target);
    target += (uint32_t)(t + TRAMPOLINE_CODE_OFFSET);
    boot::memcpy(code + trampoline_patch_offset, &target, sizeof target);

    depth_switch_build_top((uint64_t *)(uintptr_t)t, arch_read_cr3(), to_five_level);
    ((void (*)(uint64_t))(uintptr_t)(t + TRAMPOLINE_CODE_OFFSET))(t);

    // The low page was only a stepping stone: the top table lives on in the page-table
    // area at the move target, which the move does not overwrite.
    boot::memcpy((void *)(uintptr_t)new_top_page, low, PAGE_SIZE_4K);
    arch_write_cr3(new_top_page);
    boot::memcpy(low, save, TRAMPOLINE_AREA_SIZE);
}
