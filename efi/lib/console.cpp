#include "efi/lib/console.h"

#include "efi/lib/firmware_call.h"
#include "runtime/print.h"

int32_t stub_log_threshold = 7;

namespace boot {

int snprintf(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

}  // namespace boot

void console_output_utf16(const char16 *text)
{
    if (!firmware_system_table)
        return;
    uint64_t con_out = efi_con_out_address();
    if (!con_out)
        return;
    uint64_t output_string = efi_read_pointer(con_out + offsetof(efi_simple_text_output_protocol, output_string),
                                              con_out + offsetof(efi_simple_text_output_protocol32, output_string));
    if (!output_string)
        return;
    EFI_CALL(efi_simple_text_output_protocol, output_string, con_out, con_out, text);
}

static int leading_ones(uint8_t byte)
{
    int count = 0;
    while (count < 8 && (byte & (0x80 >> count)))
        count++;
    return count;
}

// The units of one character at text: its encoded length, or 0 when it is not well-formed
// UTF-8 (the caller then takes its first byte as Latin-1).
static int decode_utf8(const uint8_t *text, uint32_t *value)
{
    int length = leading_ones(text[0]);
    // ASCII has no leading ones and 0x80 to 0xbf have one, so both return 0 and the caller copies
    // the byte unchanged.
    if (length < 2 || length > 4)
        return 0;
    uint32_t result = text[0] & (0x7f >> length);
    for (int i = 1; i < length; i++) {
        // The range test also fails on the terminating NUL, so a cut-off sequence is never read
        // past its end.
        if (text[i] < 0x80 || text[i] > 0xbf)
            return 0;
        result = result << 6 | (text[i] & 0x3f);
    }
    if (result > 0x10ffff || (result >= 0xd800 && result <= 0xdfff))
        return 0;
    // Overlong forms are refused: 0xc0 0x80 decodes to 0, which needs one byte, not two.
    int shortest = result <= 0x7f ? 1 : result <= 0x7ff ? 2 : result <= 0xffff ? 3 : 4;
    if (shortest != length)
        return 0;
    *value = result;
    return length;
}

void console_write_utf8(const char *text)
{
    char16 buffer[CONSOLE_UTF16_BUFFER_UNITS];
    uint32_t waiting = 0;
    const uint8_t *position = (const uint8_t *)text;
    while (*position) {
        if (*position == '\n')
            buffer[waiting++] = '\r';
        uint32_t value;
        int length = decode_utf8(position, &value);
        if (length == 0) {
            buffer[waiting++] = *position;
            position++;
        } else if (value <= 0xffff) {
            buffer[waiting++] = (uint16_t)value;
            position += length;
        } else {
            // Surrogate pair; 0xd7c0 is 0xd800 less 0x10000 >> 10. U+1F600 gives 0xd83d and
            // 0xde00.
            buffer[waiting++] = (uint16_t)(0xd7c0 + (value >> 10));
            buffer[waiting++] = (uint16_t)(0xdc00 + (value & 0x3ff));
            position += length;
        }
        // A pass adds at most two units, so from 125 the count reaches 127 and the NUL still fits
        // in the last of 128 units.
        if (*position == 0 || waiting > 125) {
            buffer[waiting] = 0;
            console_output_utf16(buffer);
            waiting = 0;
        }
    }
}

int32_t stub_log(const char *format, ...)
{
    int32_t level = -1;
    if (format[0] == 1 && format[1] >= '0' && format[1] <= '7')
        level = format[1] - '0';
    // Unmarked and continuation messages keep level -1, which passes the usual thresholds; at the
    // default 7, level 7 is dropped.
    if (level >= stub_log_threshold)
        return 0;
    if (level != -1)
        console_write_utf8("EFI stub: ");
    const char *text = format;
    if (format[0] == 1 && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c'))
        text = format + 2;

    char buffer[STUB_LOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    // The text after the marker is the caller's format string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = boot::vsnprintf(buffer, sizeof buffer, text, args);
#pragma GCC diagnostic pop
    va_end(args);
    console_write_utf8(buffer);
    // The unsigned comparison sends a negative length down this branch too.
    if ((uint32_t)length > STUB_LOG_BUFFER_SIZE - 1) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}
