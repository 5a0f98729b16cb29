/*
 * Turns a compressed payload into a linked ELF file and a flat binary by running the host's
 * assembler, linker and objcopy as child processes, then verifies the layout of the result.
 * link_protected_mode writes its inputs to a work directory and passes each command through
 * run_step, which builds a reason from the output run_tool captured. check_linked_image works on
 * the parsed ELF afterwards and hands back the symbol addresses the headers are built from.
 */
#include "image/mkimage/image_link.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "image/image_layout.h"
#include "image/mkimage/tool_support.h"

namespace {

bool write_file(const std::string &path, const void *data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), std::streamsize(size));
    // A stream's error state sticks, so this one test also catches a failed open or write; the
    // flush brings out errors still hidden by buffering.
    return bool(out.flush());
}

bool run_step(const std::vector<std::string> &argv, const std::string &cwd, const std::string &what, std::string *error)
{
    std::string output;
    if (run_tool(argv, cwd, &output))
        return true;
    // The tool's own lines, joined, so that the failure stays one line.
    *error = what + " failed (" + argv[0] + ")";
    // Output of "a.s: bad", a blank line and "stop" becomes ": a.s: bad; stop". Blank lines
    // vanish, and a last line without a newline still counts.
    std::string separator = ": ";
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        if (end > start) {
            *error += separator + output.substr(start, end - start);
            separator = "; ";
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

bool run_tool(const std::vector<std::string> &argv, const std::string &cwd, std::string *output)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return false;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return false;
    }
    if (child == 0) {
        // Both streams share one pipe, so errors and ordinary output arrive in the order the tool
        // writes them.
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execvp(args[0], args.data());
        // Reached only when execvp fails. stderr is the pipe by now and unbuffered, so the text
        // reaches the parent's *output, and _exit leaves without flushing stdio data copied from
        // the parent.
        std::fprintf(stderr, "cannot run %s\n", args[0]);
        _exit(127);
    }
    // While the parent holds a write end open, read would never report the end of the output.
    close(pipe_fds[1]);
    output->clear();
    char buffer[4096];
    ssize_t got;
    // Drained before waiting: a tool that fills the pipe blocks until someone reads, so waiting
    // first could hang both processes.
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        output->append(buffer, size_t(got));
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// payload_file goes between quotes unescaped, so it must hold no quote or backslash. Hidden
// visibility binds the symbols inside the image, so that references to them need no dynamic symbol
// lookup.
std::string payload_assembly(const payload_values &values, const std::string &payload_file)
{
    std::string s;
    s += "\t.section .payload, \"a\"\n";
    s += "\t.globl payload_data\n\t.hidden payload_data\n";
    s += "payload_data:\n\t.incbin \"" + payload_file + "\"\n";
    s += "\t.section .rodata, \"a\"\n\t.balign 4\n";
    const struct {
        const char *name;
        uint32_t value;
    } words[] = {
        {"payload_compressed_size", values.compressed_size}, {"payload_output_size", values.output_size},
        {"kernel_mem_size", values.kernel_mem_size},         {"kernel_reloc_end", values.kernel_reloc_end},
        {"payload_in_place_margin", values.in_place_margin}, {"kernel_code_span", values.kernel_code_span},
    };
    for (const auto &w : words) {
        s += std::string("\t.globl ") + w.name + "\n\t.hidden " + w.name + "\n";
        s += std::string(w.name) + ":\n\t.long " + hex(w.value) + "\n";
    }
    // As bytes, so that no character of the text needs quoting.
    s += "\t.globl build_id_text\n\t.hidden build_id_text\nbuild_id_text:\n";
    // The text "v1" becomes .byte 118,49 followed by .byte 0, with a size of 3. Empty text writes
    // no first .byte line and leaves the lone NUL. unsigned char keeps bytes above 127 from
    // turning negative.
    std::string bytes;
    for (unsigned char c : values.build_id)
        bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
    if (!bytes.empty())
        s += "\t.byte " + bytes + "\n";
    s += "\t.byte 0\n";
    s += "\t.size build_id_text, " + std::to_string(values.build_id.size() + 1) + "\n";
    s += "\t.section .note.GNU-stack, \"\", @progbits\n";
    return s;
}

// The tools run inside work_dir, so a relative path in tools would be looked up there; the caller
// makes each path that has a slash absolute first.
bool link_protected_mode(const link_tools &tools, const payload_values &values, const std::vector<uint8_t> &payload,
                         const std::string &work_dir, std::vector<uint8_t> *elf_bytes, std::vector<uint8_t> *binary,
                         std::string *error)
{
    // Relative names inside work_dir keep its path out of the symbol table.
    std::string source = payload_assembly(values, "payload.bin");
    if (!write_file(work_dir + "/payload.bin", payload.data(), payload.size()) ||
        !write_file(work_dir + "/payload.s", source.data(), source.size())) {
        *error = "cannot write to the work directory " + work_dir;
        return false;
    }
    // The || chain stops at the first failure, so later tools never run on missing input and
    // *error keeps the first reason.
    if (!run_step({tools.as, "--64", "-o", "payload.o", "payload.s"}, work_dir, "assembling the payload", error) ||
        !run_step({tools.ld, "-T", tools.linker_script, "-pie", "--no-dynamic-linker", "-z", "noexecstack",
                   "--gc-sections", "-o", "image.elf", tools.image_objects, "payload.o"},
                  work_dir, "linking the image", error) ||
        !run_step({tools.objcopy, "-O", "binary", "image.elf", "image.bin"}, work_dir,
                  "converting the image to a flat binary", error))
        return false;
    // Both forms are needed: the flat binary supplies the image's bytes but has lost the symbols,
    // which the ELF file still carries.
    if (!read_file(work_dir + "/image.elf", elf_bytes) || !read_file(work_dir + "/image.bin", binary)) {
        *error = "cannot read the linked image back";
        return false;
    }
    return true;
}

bool check_linked_image(const elf_file &image, size_t binary_size, image_symbols *symbols, std::string *error)
{
    const struct {
        const char *name;
        uint64_t *value;
    } wanted[] = {
        {"_head", &symbols->head},
        {"_ehead", &symbols->ehead},
        {"_text", &symbols->text},
        {"_data", &symbols->data},
        {"_edata", &symbols->edata},
        {"_end", &symbols->end},
        {"image_stack", &symbols->image_stack},
        {"page_table_area", &symbols->page_table_area},
        {"image_checksum", &symbols->image_checksum},
        {"head_entry32", &symbols->head_entry32},
        {"head_entry64", &symbols->head_entry64},
        {"pe_image_entry", &symbols->pe_image_entry},
        {"pe32_compat_entry", &symbols->pe32_compat_entry},
        {"handover32_entry", &symbols->handover32_entry},
        {"handover64_entry", &symbols->handover64_entry},
        {"kernel_info", &symbols->kernel_info},
        {"payload_data", &symbols->payload_data},
        {"build_id_text", &symbols->build_id_text},
    };
    for (const auto &w : wanted) {
        if (!elf_find_symbol(image, w.name, w.value)) {
            *error = std::string("linked image: symbol ") + w.name + " is missing";
            return false;
        }
    }
    const image_symbols &s = *symbols;
    for (const elf64_section_header &section : image.sections) {
        std::string name = elf_section_name(image, section);
        // An empty section puts nothing into the image, so even an empty relocation section is let
        // through.
        if (section.sh_size == 0)
            continue;
        if (section.sh_type == ELF_SHT_RELA || section.sh_type == ELF_SHT_REL || name == ".dynamic") {
            *error = "linked image: dynamic relocations or a dynamic section (" + name + ")";
            return false;
        }
        if (name == ".init_array" || name == ".ctors") {
            *error = "linked image: global constructors (" + name + ")";
            return false;
        }
        // Symbol tables and debug data occupy no memory and usually carry address 0, so only
        // allocated sections are held to the range.
        if ((section.sh_flags & ELF_SHF_ALLOC) &&
            (section.sh_addr < s.head || section.sh_addr + section.sh_size > s.end)) {
            *error = "linked image: section " + name + " lies outside [_head, _end)";
            return false;
        }
    }
    // The conditions are all computed before the loop reports the first false one in table order.
    // With _head at REALMODE_PART_SIZE and the binary spanning _head to _edata, a linked address
    // is also the offset in the finished file, which fill_image_headers depends on. image_checksum
    // must be the last four bytes because write_image_checksum writes there.
    const struct {
        bool holds;
        const char *what;
    } facts[] = {
        {s.head == REALMODE_PART_SIZE, "_head is not at the end of the real-mode part"},
        {s.head_entry32 == s.head, "head_entry32 is not at offset 0 of _head"},
        {s.head_entry64 == s.head + HEAD_ENTRY64_OFFSET, "head_entry64 is not at offset 0x200 of _head"},
        {s.payload_data == s.ehead, "the payload does not follow the head"},
        {s.handover64_entry == s.handover32_entry + HANDOVER64_DISTANCE,
         "handover64_entry is not 0x200 after handover32_entry"},
        {s.data % 0x1000 == 0 && s.edata % 0x200 == 0 && s.edata > s.data,
         "the initialised data is not page-aligned with a 0x200-aligned end"},
        {s.image_checksum == s.edata - 4, "image_checksum is not the last four bytes of the data"},
        {s.image_stack >= s.edata && s.page_table_area == s.end - PAGE_TABLE_AREA_SIZE && s.end % 0x1000 == 0,
         "zero-initialised data or page-table area out of place"},
        {binary_size == s.edata - s.head, "the flat binary does not span _head to _edata"},
        {s.end - s.head <= UINT32_MAX, "the image's memory exceeds 4 GiB"},
    };
    for (const auto &f : facts) {
        if (!f.holds) {
            *error = std::string("linked image: ") + f.what;
            return false;
        }
    }
    return true;
}
