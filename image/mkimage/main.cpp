// mkimage KERNEL -o IMAGE [--build-id TEXT] [--elf FILE] [tool and input overrides]
//
// Packs a kernel into a boot image. The kernel: a static x86-64 ELF64 executable linked
// with --emit-relocs, its loadable segments 2 MiB aligned, physical addresses from
// 0x1000000 with virtual addresses 0xffffffff80000000 higher (low 32 bits are what the
// relocation lists record), e_entry a physical address. Every refusal is one line on
// stderr and a non-zero exit; the output appears only complete (written to a temporary
// name, then renamed). The same inputs give the same bytes. On success the in-place
// margin used for init_size goes to stdout as "margin: N": the zstd frame ends at least N
// bytes above the end of the unpacked data when the head has moved the image.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/image_layout.h"
#include "image/mkimage/elf_file.h"
#include "image/mkimage/image_file.h"
#include "image/mkimage/image_link.h"
#include "image/mkimage/payload.h"
#include "image/mkimage/tool_support.h"
#include "image/mkimage/unpacked_data.h"

#ifndef MKIMAGE_AS
#define MKIMAGE_AS "as"
#endif
#ifndef MKIMAGE_LD
#define MKIMAGE_LD "ld"
#endif
#ifndef MKIMAGE_OBJCOPY
#define MKIMAGE_OBJCOPY "objcopy"
#endif
#ifndef MKIMAGE_LINKER_SCRIPT
#define MKIMAGE_LINKER_SCRIPT "image/protected_mode.ld"
#endif
#ifndef MKIMAGE_IMAGE_OBJECTS
#define MKIMAGE_IMAGE_OBJECTS "image/image_objects.o"
#endif
#ifndef MKIMAGE_REALMODE
#define MKIMAGE_REALMODE "image/realmode.bin"
#endif

namespace {

struct options {
    std::string kernel, output, elf_output, build_id, realmode;
    bool has_build_id = false, help = false;
    link_tools tools;
};

void usage(FILE *to)
{
    std::fprintf(to, "usage: mkimage KERNEL -o IMAGE [--build-id TEXT] [--elf FILE]\n"
                     "               [--as PATH] [--ld PATH] [--objcopy PATH] [--linker-script PATH]\n"
                     "               [--image-objects PATH] [--realmode PATH]\n");
}

bool parse_options(int argc, char **argv, options *o)
{
    o->tools = {MKIMAGE_AS, MKIMAGE_LD, MKIMAGE_OBJCOPY, MKIMAGE_LINKER_SCRIPT, MKIMAGE_IMAGE_OBJECTS};
    o->realmode = MKIMAGE_REALMODE;
    const struct {
        const char *flag;
        std::string *value;
    } valued[] = {
        {"-o", &o->output},
        {"--elf", &o->elf_output},
        {"--build-id", &o->build_id},
        {"--as", &o->tools.as},
        {"--ld", &o->tools.ld},
        {"--objcopy", &o->tools.objcopy},
        {"--linker-script", &o->tools.linker_script},
        {"--image-objects", &o->tools.image_objects},
        {"--realmode", &o->realmode},
    };
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o->help = true;
            return true;
        }
        bool matched = false;
        for (const auto &v : valued) {
            if (arg != v.flag)
                continue;
            if (i + 1 >= argc) {
                std::fprintf(stderr, "mkimage: %s needs a value\n", v.flag);
                return false;
            }
            *v.value = argv[++i];
            o->has_build_id |= arg == "--build-id";
            matched = true;
        }
        if (matched)
            continue;
        if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "mkimage: unknown option %s\n", printable(arg).c_str());
            return false;
        }
        if (!o->kernel.empty()) {
            std::fprintf(stderr, "mkimage: more than one kernel named (%s)\n", printable(arg).c_str());
            return false;
        }
        o->kernel = arg;
    }
    if (o->kernel.empty() || o->output.empty()) {
        usage(stderr);
        return false;
    }
    return true;
}

// Writes the bytes to a new file beside path (its name in *temporary), to be renamed over
// path once every output is complete. On failure nothing is left behind.
bool write_beside(const std::string &path, const std::vector<uint8_t> &bytes, std::string *temporary,
                  std::string *error)
{
    *temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary->data());
    if (fd < 0) {
        *error = "cannot create " + *temporary + ": " + std::strerror(errno);
        temporary->clear();
        return false;
    }
    size_t done = 0;
    int write_errno = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            write_errno = n < 0 ? errno : ENOSPC;
            break;
        }
        done += size_t(n);
    }
    if (done == bytes.size() && fchmod(fd, 0644) != 0)
        write_errno = errno;
    if (close(fd) != 0 && write_errno == 0)
        write_errno = errno;
    if (done == bytes.size() && write_errno == 0)
        return true;
    *error = "cannot write " + path + ": " + std::strerror(write_errno);
    std::remove(temporary->c_str());
    temporary->clear();
    return false;
}

// True when both names lead to one file: the same inode when the first exists, else the
// same place once made absolute and normalised.
bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0)
        return stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code error_a, error_b;
    std::filesystem::path pa = std::filesystem::weakly_canonical(a, error_a);
    std::filesystem::path pb = std::filesystem::weakly_canonical(b, error_b);
    return !error_a && !error_b && pa == pb;
}

// An output that would replace an input, or two outputs in one file: refused before any
// work, so nothing the user had is lost.
std::string output_conflict(const options &o)
{
    const std::string *inputs[] = {&o.kernel, &o.realmode, &o.tools.linker_script, &o.tools.image_objects};
    for (const std::string *output : {&o.output, &o.elf_output}) {
        if (output->empty())
            continue;
        for (const std::string *input : inputs) {
            if (same_file(*output, *input))
                return std::string(output == &o.output ? "-o" : "--elf") + " names an input file (" + *output + ")";
        }
    }
    if (!o.elf_output.empty() && same_file(o.output, o.elf_output))
        return "-o and --elf name the same file (" + o.output + ")";
    return "";
}

std::string absolute(const std::string &path)
{
    // Tools run in the work directory; a name without a slash is left to PATH.
    if (path.find('/') == std::string::npos)
        return path;
    return std::filesystem::absolute(path).string();
}

int fail(const std::string &message)
{
    // Messages carry names from the input (paths, sections, symbols) and tools' output.
    std::fprintf(stderr, "mkimage: %s\n", printable(message).c_str());
    return 1;
}

int fail_kernel(const options &o, const std::string &message)
{
    return fail(o.kernel + ": " + message);
}

// Both outputs complete before either replaces what was there: a failure keeps every
// existing file as it was, and leaves no temporary behind.
bool replace_outputs(const options &o, const std::vector<uint8_t> &image, const std::vector<uint8_t> &elf,
                     std::string *error)
{
    std::string image_temporary, elf_temporary;
    if (!write_beside(o.output, image, &image_temporary, error))
        return false;
    if (!o.elf_output.empty() && !write_beside(o.elf_output, elf, &elf_temporary, error)) {
        std::remove(image_temporary.c_str());
        return false;
    }
    if (std::rename(image_temporary.c_str(), o.output.c_str()) != 0) {
        *error = "cannot write " + o.output + ": " + std::strerror(errno);
        std::remove(image_temporary.c_str());
        if (!elf_temporary.empty())
            std::remove(elf_temporary.c_str());
        return false;
    }
    if (!elf_temporary.empty() && std::rename(elf_temporary.c_str(), o.elf_output.c_str()) != 0) {
        *error = "cannot write " + o.elf_output + ": " + std::strerror(errno);
        std::remove(elf_temporary.c_str());
        return false;
    }
    return true;
}

int build(const options &o, const std::string &work_dir)
{
    std::string error;
    std::vector<uint8_t> kernel_bytes;
    if (!read_file(o.kernel, &kernel_bytes, &error))
        return fail_kernel(o, error);
    unpacked_kernel unpacked;
    if (!prepare_unpacked_data(kernel_bytes, &unpacked, &error))
        return fail_kernel(o, error);
    const kernel_layout &layout = unpacked.layout;

    std::string build_id = o.build_id;
    if (!o.has_build_id) {
        char text[64];
        std::snprintf(text, sizeof text, "bootimage, kernel crc32 %08x",
                      crc32_ieee(kernel_bytes.data(), kernel_bytes.size()));
        build_id = text;
    }
    if (build_id.size() >= VERSION_TEXT_CAPACITY)
        return fail("--build-id text is longer than " + std::to_string(VERSION_TEXT_CAPACITY - 1) + " bytes");

    std::vector<uint8_t> frame;
    zstd_frame_info frame_info;
    if (!zstd_compress_payload(unpacked.data, PAYLOAD_COMPRESSION_LEVEL, &frame, &error) ||
        !zstd_frame_walk(frame.data(), frame.size(), &frame_info, &error))
        return fail(error);
    if (frame_info.frame_length != frame.size())
        return fail("zstd: the frame is not exactly the compressed output");
    uint64_t margin = zstd_in_place_margin(frame_info);
    std::vector<uint8_t> payload = payload_with_trailer(frame, uint32_t(unpacked.data.size()));

    std::vector<uint8_t> realmode;
    if (!read_file(o.realmode, &realmode, &error))
        return fail(o.realmode + ": " + error);
    if (realmode.size() > REALMODE_PART_SIZE)
        return fail(o.realmode + ": the real-mode part is longer than " + std::to_string(REALMODE_PART_SIZE) +
                    " bytes");
    realmode.resize(REALMODE_PART_SIZE, 0);

    link_tools tools = o.tools;
    for (std::string *path : {&tools.as, &tools.ld, &tools.objcopy, &tools.linker_script, &tools.image_objects})
        *path = absolute(*path);
    payload_values values = {uint32_t(payload.size()),
                             uint32_t(unpacked.data.size()),
                             uint32_t(layout.mem_size),
                             uint32_t(layout.reloc_end),
                             uint32_t(margin),
                             uint32_t(layout.code_span),
                             build_id};
    std::vector<uint8_t> elf_bytes, binary;
    if (!link_protected_mode(tools, values, payload, work_dir, &elf_bytes, &binary, &error))
        return fail(error);
    elf_file image;
    image_symbols symbols;
    if (!elf_parse(elf_bytes.data(), elf_bytes.size(), &image, &error) ||
        !check_linked_image(image, binary.size(), &symbols, &error))
        return fail(error);

    init_size_inputs sizes = {symbols.end - symbols.head,
                              symbols.text - symbols.head,
                              symbols.payload_data - symbols.head,
                              frame.size(),
                              unpacked.data.size(),
                              layout.mem_size,
                              margin};
    uint64_t init_size = choose_init_size(sizes);
    if (init_size > UINT32_MAX)
        return fail_kernel(o, "too large: init_size would exceed 4 GiB");

    std::vector<uint8_t> file = realmode;
    file.insert(file.end(), binary.begin(), binary.end());
    header_values header = {
        uint32_t(file.size()),
        uint32_t(symbols.data),
        uint32_t(symbols.end),
        uint32_t(symbols.pe_image_entry),
        uint32_t(symbols.pe32_compat_entry),
        uint32_t(symbols.payload_data - symbols.head),
        uint32_t(payload.size()),
        uint32_t(init_size),
        uint32_t(symbols.handover32_entry - symbols.head),
        uint32_t(symbols.kernel_info - symbols.head),
    };
    fill_image_headers(&file, header);
    write_version_text(&file, build_id);
    write_image_checksum(&file);

    if (!replace_outputs(o, file, elf_bytes, &error))
        return fail(error);
    std::printf("margin: %llu\n", static_cast<unsigned long long>(margin));
    return 0;
}

int run(const options &o)
{
    std::string conflict = output_conflict(o);
    if (!conflict.empty())
        return fail(conflict);
    std::string pattern = (std::filesystem::temp_directory_path() / "mkimage.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return fail(std::string("cannot create a work directory: ") + std::strerror(errno));
    int status = build(o, pattern);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse_options(argc, argv, &o))
        return 2;
    if (o.help) {
        usage(stdout);
        return 0;
    }
    return run(o);
}
