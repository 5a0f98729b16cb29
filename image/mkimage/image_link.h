#pragma once
// Links the protected-mode part: a generated assembly file holds the payload and the
// values the running code reads about it; the host's as, ld and objcopy do the rest.

#include <cstdint>
#include <string>
#include <vector>

#include "image/mkimage/elf_file.h"

struct link_tools {
    std::string as;
    std::string ld;
    std::string objcopy;
    std::string linker_script;
    std::string image_objects;  // the ld -r of every image module
};

struct payload_values {
    uint32_t compressed_size;  // payload_compressed_size: frame + trailer
    uint32_t output_size;      // payload_output_size
    uint32_t kernel_mem_size;
    uint32_t kernel_reloc_end;
    uint32_t in_place_margin;  // payload_in_place_margin: zstd's margin for this frame
    uint32_t kernel_code_span;
    std::string build_id;  // build_id_text, without its NUL
};

// The assembly source: payload_data in .payload (the bytes come from payload_file by
// .incbin), the five u32 values and build_id_text in .rodata.
std::string payload_assembly(const payload_values &values, const std::string &payload_file);

// In work_dir: writes the payload and the source, assembles, links with the script and
// the image objects, and converts to a flat binary. When a step fails, the reason carries
// the tool's output on the same line. No path of work_dir ends up in the results.
bool link_protected_mode(const link_tools &tools, const payload_values &values, const std::vector<uint8_t> &payload,
                         const std::string &work_dir, std::vector<uint8_t> *elf_bytes, std::vector<uint8_t> *binary,
                         std::string *error);

// The linked part's symbols that mkimage needs for the headers.
struct image_symbols {
    uint64_t head, ehead, text, data, edata, end;
    uint64_t image_stack, page_table_area, image_checksum;
    uint64_t head_entry32, head_entry64;
    uint64_t pe_image_entry, pe32_compat_entry, handover32_entry, handover64_entry;
    uint64_t kernel_info, payload_data, build_id_text;
};

// Reads the symbols and checks what the running image relies on: no dynamic relocation,
// no constructors, entries at their offsets, every allocated section inside [_head, _end),
// the layout of the initialised data, and a flat binary of the expected length.
bool check_linked_image(const elf_file &image, size_t binary_size, image_symbols *symbols, std::string *error);

// Runs argv[0] with cwd as working directory; its output goes to *output. True when it
// exited with status 0.
bool run_tool(const std::vector<std::string> &argv, const std::string &cwd, std::string *output);
