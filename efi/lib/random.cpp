#include "efi/lib/random.h"

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "efi/lib/stub_options.h"
#include "runtime/string_routines.h"

static uint64_t locate_rng(efi_status *status)
{
    efi_guid guid = EFI_RNG_PROTOCOL_GUID;
    uint64_t interface = 0;
    *status = EFI_BOOT_CALL(locate_protocol, &guid, nullptr, &interface);
    return *status == EFI_SUCCESS ? interface : 0;
}

static efi_status get_rng(uint64_t rng, const efi_guid *algorithm, uint64_t size, void *buffer)
{
    return EFI_CALL(efi_rng_protocol, get_rng, rng, rng, algorithm, size, (uint8_t *)buffer);
}

efi_status rng_fill(uint64_t size, void *buffer)
{
    efi_status status;
    uint64_t rng = locate_rng(&status);
    if (!rng)
        return status;
    return get_rng(rng, nullptr, size, buffer);
}

static const char16 random_seed_name[] = L"RandomSeed";

// Holds an overflowing total at the maximum, so that the pool request fails rather than returning
// a block smaller than the data to be copied into it.
static uint64_t add_saturated(uint64_t a, uint64_t b)
{
    return a + b < a ? ~0ull : a + b;
}

efi_status install_random_seed_table()
{
    efi_guid seed_guid = RANDOM_SEED_TABLE_GUID;
    efi_status status;
    uint64_t rng = locate_rng(&status);

    uint64_t variable_size = 0;
    EFI_RUNTIME_CALL(get_variable, random_seed_name, &seed_guid, nullptr, &variable_size, nullptr);
    if (!rng && variable_size == 0)
        return status;

    random_seed_table *earlier = (random_seed_table *)find_config_table(seed_guid);
    bool merge = earlier && earlier->size <= RANDOM_SEED_EARLIER_MAX;

    uint64_t total = sizeof(random_seed_table);
    if (rng)
        total += RANDOM_SEED_RNG_BYTES;
    total = add_saturated(total, variable_size);
    if (merge)
        total = add_saturated(total, earlier->size);

    void *block = nullptr;
    status = EFI_BOOT_CALL(allocate_pool, EfiACPIReclaimMemory, total, &block);
    if (status != EFI_SUCCESS) {
        stub_log(STUB_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    } else {
        random_seed_table *table = (random_seed_table *)block;
        uint64_t gathered = 0;
        if (rng) {
            efi_guid raw = EFI_RNG_ALGORITHM_RAW_GUID;
            status = get_rng(rng, &raw, RANDOM_SEED_RNG_BYTES, table->bits);
            if (status == EFI_UNSUPPORTED)
                status = get_rng(rng, nullptr, RANDOM_SEED_RNG_BYTES, table->bits);
            if (status == EFI_SUCCESS)
                gathered = RANDOM_SEED_RNG_BYTES;
        }
        if (variable_size != 0) {
            uint64_t read_size = variable_size;
            status = EFI_RUNTIME_CALL(get_variable, random_seed_name, &seed_guid, nullptr, &read_size,
                                      table->bits + gathered);
            if (status == EFI_SUCCESS)
                status = EFI_RUNTIME_CALL(set_variable, random_seed_name, &seed_guid, 0, 0, nullptr);
            // Seed material enters the table only when it cannot be handed out again.
            if (status == EFI_SUCCESS && read_size <= variable_size)
                gathered += read_size;
            else
                boot::memset(table->bits + gathered, 0, variable_size);
        }
        if (gathered != 0) {
            if (merge) {
                boot::memcpy(table->bits + gathered, earlier->bits, earlier->size);
                gathered += earlier->size;
            }
            table->size = (uint32_t)gathered;
            status = EFI_BOOT_CALL(install_configuration_table, &seed_guid, table);
            if (status == EFI_SUCCESS) {
                if (merge) {
                    boot::memset(earlier->bits, 0, earlier->size);
                    EFI_BOOT_CALL(free_pool, earlier);
                }
                return EFI_SUCCESS;
            }
        }
        boot::memset(table, 0, total);
        EFI_BOOT_CALL(free_pool, table);
        stub_log(STUB_LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    }
    if (earlier)
        stub_log(STUB_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
    return status;
}

static bool descriptor_eligible(const efi_memory_descriptor *descriptor)
{
    if (descriptor->type != EfiConventionalMemory)
        return false;
    if (descriptor->attribute & EFI_MEMORY_HOT_PLUGGABLE)
        return false;
    if (soft_reserve_honoured() && (descriptor->attribute & EFI_MEMORY_SP))
        return false;
    return true;
}

// Aligned starts at which size bytes fit in the descriptor between min_address and
// max_address. A descriptor with no pages, or whose end does not fit in 64 bits, has none.
static uint64_t descriptor_slots(const efi_memory_descriptor *descriptor, uint64_t size, uint64_t align,
                                 uint64_t min_address, uint64_t max_address)
{
    uint64_t pages = descriptor->number_of_pages;
    uint64_t start = descriptor->physical_start;
    if (pages == 0 || pages > (~0ull >> EFI_PAGE_SHIFT))
        return 0;
    uint64_t length = pages << EFI_PAGE_SHIFT;
    if (start + (length - 1) < start)
        return 0;
    uint64_t last = start + (length - 1);
    if (last > max_address)
        last = max_address;
    // Keeps last - size + 1 below from going under zero.
    if (last < size)
        return 0;
    uint64_t base = start > min_address ? start : min_address;
    if (base > ~0ull - (align - 1))
        return 0;
    uint64_t first = align_up(base, align);
    // Highest aligned start that still leaves size bytes. For 0x100000 to 0x3fffff, with size and
    // align 0x100000, first is 0x100000 and top 0x300000, which gives 3 slots. The mask works only
    // for a power-of-two align.
    uint64_t top = (last - size + 1) & ~(align - 1);
    if (top < first)
        return 0;
    return (top - first) / align + 1;
}

efi_status alloc_random_aligned(uint64_t size, uint64_t align, uint64_t *out_address, uint32_t seed32,
                                uint32_t memory_type, uint64_t min_address, uint64_t max_address)
{
    memory_map_record *map;
    efi_status status = get_memory_map_alloc(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    if (align < EFI_PAGE_SIZE)
        align = EFI_PAGE_SIZE;
    if (min_address == 0)
        min_address = align;
    size = align_up(size, EFI_PAGE_SIZE);

    uint64_t total = 0;
    uint64_t reliable_total = 0;
    for (uint64_t offset = 0; offset < map->memory_map_size; offset += map->descriptor_size) {
        efi_memory_descriptor *descriptor = (efi_memory_descriptor *)(map->descriptors + offset);
        uint64_t slots = 0;
        if (descriptor_eligible(descriptor))
            slots = descriptor_slots(descriptor, size, align, min_address, max_address);
        descriptor->virtual_start = slots;
        total += slots;
        if (descriptor->attribute & EFI_MEMORY_MORE_RELIABLE)
            reliable_total += slots;
    }
    bool reliable_only = reliable_total != 0;
    if (reliable_only)
        total = reliable_total;

    // The seed read as a fraction of 2^32, scaled to the slots without overflow.
    uint64_t target = (uint64_t)(((unsigned __int128)total * seed32) >> 32);

    status = EFI_OUT_OF_RESOURCES;
    for (uint64_t offset = 0; offset < map->memory_map_size; offset += map->descriptor_size) {
        efi_memory_descriptor *descriptor = (efi_memory_descriptor *)(map->descriptors + offset);
        if (reliable_only && !(descriptor->attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        uint64_t slots = descriptor->virtual_start;
        if (target >= slots) {
            target -= slots;
            continue;
        }
        uint64_t base = descriptor->physical_start > min_address ? descriptor->physical_start : min_address;
        uint64_t address = align_up(base, align) + target * align;
        status = EFI_BOOT_CALL(allocate_pages, AllocateAddress, memory_type, size >> EFI_PAGE_SHIFT, &address);
        if (status == EFI_SUCCESS)
            *out_address = address;
        break;
    }
    EFI_BOOT_CALL(free_pool, map);
    return status;
}
