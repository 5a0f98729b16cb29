#include "tests/probe_kernel/sites.h"

namespace {

uint64_t read64(const void *field)
{
    uint64_t value;
    __builtin_memcpy(&value, field, sizeof value);
    return value;
}

uint32_t read32(const void *field)
{
    uint32_t value;
    __builtin_memcpy(&value, field, sizeof value);
    return value;
}

uint64_t sign_extend32(uint32_t value)
{
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
}

}  // namespace

probe_site_result probe_check_site(const probe_site_entry &entry, uint64_t delta)
{
    const void *field = probe_site_pointer(&entry.field);
    const void *target = probe_site_pointer(&entry.target);
    const uint64_t value = static_cast<uint64_t>(entry.value);
    // The kernel address a relocated field must name: a field from the 32-bit list must
    // sign-extend to the full address, so only addresses in the top 2 GiB can pass.
    const uint64_t relocated = probe_link_address(target) + value + delta;
    probe_site_result result{};
    switch (entry.kind) {
    case PROBE_SITE_ADD64:
        result.value = read64(field);
        result.expected = relocated;
        break;
    case PROBE_SITE_ADD32S:
        result.value = sign_extend32(read32(field));
        result.expected = relocated;
        break;
    case PROBE_SITE_CALL32S:
        result.value = reinterpret_cast<uint64_t (*)()>(const_cast<void *>(field))();
        result.expected = relocated;
        break;
    case PROBE_SITE_SUB32:
        // Linked as value - place; the place moves up by delta, the value does not.
        result.value = read32(field);
        result.expected = static_cast<uint32_t>(value - probe_link_address(field) - delta);
        break;
    case PROBE_SITE_KEEP64:
        result.value = read64(field);
        result.expected = value;
        break;
    case PROBE_SITE_KEEP32:
        result.value = read32(field);
        result.expected = static_cast<uint32_t>(value);
        break;
    case PROBE_SITE_KEEP_PCREL32:
        result.value = read32(field);
        result.expected =
            static_cast<uint32_t>(reinterpret_cast<uint64_t>(target) + value - reinterpret_cast<uint64_t>(field));
        break;
    default:
        // A table the build got wrong: never passes.
        result.value = entry.kind;
        result.expected = 0;
        return result;
    }
    result.ok = result.value == result.expected;
    return result;
}

uint64_t probe_relocation_delta(bool *found)
{
    for (const probe_site_entry *entry = probe_sites_start; entry < probe_sites_end; ++entry) {
        if (entry->kind != PROBE_SITE_ADD64)
            continue;
        *found = true;
        const void *target = probe_site_pointer(&entry->target);
        return read64(probe_site_pointer(&entry->field)) - probe_link_address(target) -
               static_cast<uint64_t>(entry->value);
    }
    *found = false;
    return 0;
}
