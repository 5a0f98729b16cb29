// The compat loader: a small IA-32 EFI application that starts an x64 image through its
// .compat entry, as 32-bit firmware that honours the record would. It reads \probe.efi
// from its own volume, lays the PE sections out in pages below 4 GiB, hands its own image
// handle over (with load options of the test's choosing in its loaded-image record) and
// calls the entry the .compat record names. Whatever returns is printed and returned.
//
// Its own minimal 32-bit firmware layouts: it shares nothing with the image.

#include <stddef.h>
#include <stdint.h>

namespace {

// Zero is success in each test below.
typedef uint32_t efi_status;
struct guid {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};
const guid loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
const guid file_system_guid = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Pointers and native-size integers take 4 bytes in this layout, so it holds in a 32-bit build
// alone. Pointers the loader doesn't follow are plain uint32_t slots.
struct system_table {
    uint8_t header[24];
    uint32_t firmware_vendor, firmware_revision, con_in_handle, con_in, con_out_handle;
    struct text_output *con_out;
    uint32_t std_err_handle, std_err, runtime_services;
    struct boot_services *boot_services;
};
static_assert(offsetof(system_table, con_out) == 0x2c && offsetof(system_table, boot_services) == 0x3c);

struct text_output {
    uint32_t reset;
    efi_status (*output_string)(text_output *self, const char16_t *text);
};

// The unused slots keep the two called services at the offsets the firmware uses; removing one
// would make a call land on another service.
struct boot_services {
    uint8_t header[24];
    uint32_t raise_tpl, restore_tpl;
    efi_status (*allocate_pages)(uint32_t kind, uint32_t memory_type, uint32_t pages, uint64_t *address);
    uint32_t free_pages, get_memory_map, allocate_pool, free_pool;
    uint32_t events[6];
    uint32_t install, reinstall, uninstall;
    efi_status (*handle_protocol)(void *handle, const guid *protocol, void **interface);
};
static_assert(offsetof(boot_services, allocate_pages) == 24 + 2 * 4);
static_assert(offsetof(boot_services, handle_protocol) == 24 + 16 * 4);

// The firmware owns this record. efi_main changes its two load-option fields before it starts the
// image.
struct loaded_image {
    uint32_t revision;
    void *parent, *system;
    void *device_handle;
    void *file_path;
    void *reserved;
    uint32_t load_options_size;
    const char16_t *load_options;
};
static_assert(offsetof(loaded_image, load_options) == 0x1c);

struct file {
    uint64_t revision;
    efi_status (*open)(file *self, file **out, const char16_t *name, uint64_t mode, uint64_t attributes);
    efi_status (*close)(file *self);
    uint32_t delete_file;
    // size carries the buffer's room in and the number of bytes read out.
    efi_status (*read)(file *self, uint32_t *size, void *buffer);
};
static_assert(offsetof(file, open) == 8 && offsetof(file, read) == 20);

struct file_system {
    uint64_t revision;
    efi_status (*open_volume)(file_system *self, file **root);
};

constexpr uint32_t loader_data = 2;
constexpr uint32_t allocate_any_pages = 0;
constexpr uint32_t file_buffer_pages = 4096;  // 16 MiB: room for the large probe image too
constexpr uint32_t compat_machine_i386 = 0x14c;

// efi_main must set this before anything else, since printing and allocation go through it.
system_table *st;

void print(const char16_t *text)
{
    st->con_out->output_string(st->con_out, text);
}

// "compat loader: <text> <hex>\r\n"
void report(const char16_t *text, uint32_t value)
{
    // Text stops at index 60, then a space, 8 digits, CR, LF and NUL bring the most used to 72 of
    // 80 units.
    char16_t line[80];
    size_t n = 0;
    for (const char16_t *p = u"compat loader: "; *p; p++)
        line[n++] = *p;
    for (const char16_t *p = text; *p && n < 60; p++)
        line[n++] = *p;
    line[n++] = ' ';
    for (int shift = 28; shift >= 0; shift -= 4)
        line[n++] = u"0123456789abcdef"[(value >> shift) & 0xf];
    line[n++] = '\r';
    line[n++] = '\n';
    line[n] = 0;
    print(line);
}

uint16_t u16(const uint8_t *p)
{
    // Built from single bytes, so the field may lie at any alignment.
    return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t u32(const uint8_t *p)
{
    // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
    return (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
}

void copy(uint8_t *d, const uint8_t *s, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        d[i] = s[i];
}

uint8_t *allocate(uint32_t pages)
{
    // The firmware writes 64 bits here even when pointers have 32, so a narrower variable would be
    // overrun.
    uint64_t address = 0;
    if (st->boot_services->allocate_pages(allocate_any_pages, loader_data, pages, &address) != 0)
        return nullptr;
    return (uint8_t *)(uintptr_t)address;
}

// Reads \probe.efi from the loader's own volume; its length in *length.
uint8_t *read_image(loaded_image *self, uint32_t *length)
{
    file_system *volume;
    file *root, *image;
    // Each call needs the object the one before it delivered, so the chain stops at the first
    // failure. Mode 1 opens for reading.
    if (st->boot_services->handle_protocol(self->device_handle, &file_system_guid, (void **)&volume) != 0 ||
        volume->open_volume(volume, &root) != 0 || root->open(root, &image, u"\\probe.efi", 1, 0) != 0)
        return nullptr;
    uint8_t *buffer = allocate(file_buffer_pages);
    if (!buffer)
        return nullptr;
    uint32_t total = 0;
    for (;;) {
        // A full buffer counts as failure, because the end of the file has not been seen yet. The
        // largest accepted file is therefore one byte short of 16 MiB.
        uint32_t size = file_buffer_pages * 4096 - total;
        if (size == 0 || image->read(image, &size, buffer + total) != 0)
            return nullptr;
        // A successful read of 0 bytes marks the end of the file.
        if (size == 0)
            break;
        total += size;
    }
    image->close(image);
    *length = total;
    return buffer;
}

}  // namespace

// Reads the file, lays it out by its headers, finds the entry, sets the options and calls it.
// Returns 1 for a failure of its own, otherwise the image's status.
extern "C" efi_status efi_main(void *handle, system_table *table)
{
    st = table;
    loaded_image *self;
    if (st->boot_services->handle_protocol(handle, &loaded_image_guid, (void **)&self) != 0) {
        report(u"no loaded image", 0);
        return 1;
    }
    uint32_t length = 0;
    uint8_t *image_file = read_image(self, &length);
    // The PE header offset is the four bytes at 0x3c, so at least 0x40 bytes must be there.
    if (!image_file || length < 0x40) {
        report(u"cannot read \\probe.efi", length);
        return 1;
    }
    // The optional header follows a 4-byte signature and a 20-byte file header, hence 24. Its
    // size, read at offset 20, leads to the section table.
    const uint8_t *pe = image_file + u32(image_file + 0x3c);
    uint32_t sections = u16(pe + 6);
    const uint8_t *optional = pe + 24;
    const uint8_t *section = optional + u16(pe + 20);
    // These two offsets are the same in 32-bit and 64-bit optional headers.
    uint32_t size_of_image = u32(optional + 56);
    uint32_t size_of_headers = u32(optional + 60);
    // Rounds up to whole pages: 4097 bytes take 2.
    uint8_t *base = allocate((size_of_image + 4095) / 4096);
    if (!base) {
        report(u"no memory for the image", size_of_image);
        return 1;
    }
    // Allocated pages may hold old data, while whatever a section has beyond its file bytes must
    // read as zero.
    for (uint32_t i = 0; i < size_of_image; i++)
        base[i] = 0;
    copy(base, image_file, size_of_headers);
    uint32_t entry = 0;
    for (uint32_t i = 0; i < sections; i++, section += 40) {
        uint32_t virtual_size = u32(section + 8), address = u32(section + 12);
        uint32_t raw_size = u32(section + 16), raw_offset = u32(section + 20);
        // The smaller size wins. With 0x200 raw and 0x150 virtual bytes the file padding is left
        // out; with 0x1000 virtual bytes the last 0xe00 stay zero.
        copy(base + address, image_file + raw_offset, raw_size < virtual_size ? raw_size : virtual_size);
        const uint8_t *name = section;
        if (name[0] == '.' && name[1] == 'c' && name[2] == 'o' && name[3] == 'm' && name[4] == 'p' && name[5] == 'a' &&
            name[6] == 't') {
            // Each record starts with a type byte and a length byte; type 0 ends the list. The
            // walk reads the file buffer, not the laid-out copy.
            for (const uint8_t *record = image_file + raw_offset; record[0] != 0; record += record[1]) {
                if (record[0] == 1 && u16(record + 2) == compat_machine_i386)
                    entry = u32(record + 4);
                // A zero length would keep the walk on the same record forever.
                if (record[1] == 0)
                    break;
            }
        }
    }
    if (!entry) {
        report(u"no .compat entry", 0);
        return 1;
    }
    report(u"image at", (uint32_t)(uintptr_t)base);
    // The record holds an offset from the image base, so the base is added here and at the call.
    report(u"entering .compat entry at", (uint32_t)(uintptr_t)base + entry);
    // The image reads its command line from the loaded-image record of the handle.
    static const char16_t options[] = u"compat nokaslr";
    self->load_options = options;
    // The size counts bytes with the NUL: 15 units of 2 bytes make 30.
    self->load_options_size = sizeof options;
    efi_status (*start)(void *, system_table *) = (efi_status(*)(void *, system_table *))(base + entry);
    // The image receives the loader's own handle, so looking up its loaded-image record finds the
    // options set above.
    efi_status status = start(handle, table);
    report(u"the image returned", status);
    return status;
}
