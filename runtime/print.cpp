#include "runtime/print.h"

#include "runtime/messages.h"
#include "runtime/string_routines.h"

char fatal_error_buffer[FATAL_ERROR_BUFFER_SIZE];

namespace boot {

namespace {

enum : unsigned {
    flag_left = 1u << 0,
    flag_plus = 1u << 1,
    flag_space = 1u << 2,
    flag_alternate = 1u << 3,
    flag_zero = 1u << 4,
    flag_signed = 1u << 5,
    flag_lower = 1u << 6,
    flag_utf16 = 1u << 7,
};

enum qualifier { qualifier_none, qualifier_hh, qualifier_h, qualifier_l };

enum number_base { base_octal, base_decimal, base_hex };

// Widths and precisions are kept in 64 bits so that the absolute value of the most
// negative int and the subtractions below cannot overflow.
struct conversion {
    unsigned flags;
    int64_t width;
    int64_t precision;  // negative: none
    qualifier length;
};

// The longest u64 in octal.
constexpr int digit_scratch_size = 22;

// count may run past size; it is both the next write position and the final return value, so it
// must advance even when nothing is stored.
struct print_sink {
    char *buffer;
    size_t size;
    size_t count;  // bytes produced, stored or not
};

void emit(print_sink *out, char c)
{
    if (out->count < out->size)
        out->buffer[out->count] = c;
    ++out->count;
}

void emit_repeated(print_sink *out, char c, int64_t n)
{
    // A zero or negative n emits nothing, so callers pass width minus length without checking it.
    for (; n > 0; --n)
        emit(out, c);
}

void emit_bytes(print_sink *out, const char *text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        emit(out, text[i]);
}

// A character is never cut in two: a multi-byte sequence goes in only when it ends before
// the last byte (which the terminating NUL owns); otherwise a NUL ends the stored text.
void emit_utf8_sequence(print_sink *out, const uint8_t *bytes, unsigned n)
{
    if (n == 1) {
        emit(out, (char)bytes[0]);
        return;
    }
    // With size 8 and count 5, a 3-byte sequence would take the last byte, so a NUL goes to index
    // 5 and count becomes 8. As count is then at least size, later output cannot land behind that
    // NUL.
    if (out->count + n < out->size) {
        for (unsigned i = 0; i < n; ++i)
            out->buffer[out->count + i] = (char)bytes[i];
    } else if (out->count < out->size) {
        out->buffer[out->count] = 0;
    }
    out->count += n;
}

// Digits or "*" (the next argument); no overflow check.
int32_t parse_format_number(const char **format, va_list *args)
{
    if (**format == '*') {
        ++*format;
        // A negative argument is passed on as it is; parse_conversion gives it its meaning for
        // width and for precision.
        return va_arg(*args, int);
    }
    uint32_t value = 0;
    for (; **format >= '0' && **format <= '9'; ++*format)
        value = value * 10 + (uint32_t)(**format - '0');
    return (int32_t)value;
}

// Four digits of a group below 10,000; q = x / 10 as (x * 0xccd) >> 15, exact there.
void emit_4_decimal_digits(uint32_t group, char *out)
{
    // Digits come out from the right: 1234 gives quotient 123 and digit 4, then 12 and 3, and so
    // on; short groups keep their leading zeros.
    for (int i = 3; i >= 0; --i) {
        uint32_t quotient = (group * 0xccd) >> 15;
        out[i] = (char)('0' + (group - quotient * 10));
        group = quotient;
    }
}

// The four low digits of a base-10,000 group sum; returns its carry. sum / 10,000 as
// (sum * 0x346dc5d7) >> 43, exact for every sum the method produces.
uint32_t emit_decimal_group(uint32_t sum, char *out)
{
    uint32_t carry = (uint32_t)(((uint64_t)sum * 0x346dc5d7u) >> 43);
    emit_4_decimal_digits(sum - carry * 10000, out);
    return carry;
}

// All 20 decimal digits of a u64 from 32-bit products alone: 2^16, 2^32 and 2^48 in base
// 10,000 are (6, 5536), (42, 9496, 7296) and (281, 4749, 7671, 656).
void decimal_digits(uint64_t value, char *out)
{
    uint32_t p0 = value & 0xffff, p1 = value >> 16 & 0xffff;
    uint32_t p2 = value >> 32 & 0xffff, p3 = value >> 48 & 0xffff;
    // The largest possible sum here is 65535 * 13489 = 884,001,615, which fits 32 bits. For the
    // value 65536 only p1 is 1: this group is 5536, the next is 6, and the digits end in 00065536.
    uint32_t carry = emit_decimal_group(p0 + 5536 * p1 + 7296 * p2 + 656 * p3, out + 16);
    carry = emit_decimal_group(carry + 6 * p1 + 9496 * p2 + 7671 * p3, out + 12);
    carry = emit_decimal_group(carry + 42 * p2 + 4749 * p3, out + 8);
    carry = emit_decimal_group(carry + 281 * p3, out + 4);
    // The last carry is the top group and needs no further split: the largest u64 starts with
    // 1844.
    emit_4_decimal_digits(carry, out);
}

// Fills the scratch from its end; returns the index of the first digit. 0 has no digits.
int number_digits(uint64_t value, number_base base, bool lower, char *scratch)
{
    int start = digit_scratch_size;
    if (value == 0)
        return start;
    switch (base) {
    case base_decimal:
        decimal_digits(value, scratch + digit_scratch_size - 20);
        start = digit_scratch_size - 20;
        // Ends without a bounds check because value is not 0 here, so some digit is not '0'.
        while (scratch[start] == '0')
            ++start;
        break;
    case base_octal:
        for (; value; value >>= 3)
            scratch[--start] = (char)('0' + (value & 7));
        break;
    case base_hex:
        for (; value; value >>= 4) {
            char digit = "0123456789ABCDEF"[value & 15];
            scratch[--start] = lower && digit >= 'A' ? (char)(digit - 'A' + 'a') : digit;
        }
        break;
    }
    return start;
}

uint64_t fetch_integer(va_list *args, qualifier length, bool is_signed)
{
    // Arguments narrower than int arrive promoted to int, so they are cut back to their own width
    // first: 255 under "%hhd" becomes -1, under "%hhu" it stays 255. Signed results are
    // sign-extended to 64 bits, which the sign test in format_number relies on.
    switch (length) {
    case qualifier_l:
        return va_arg(*args, unsigned long long);
    case qualifier_h: {
        int v = va_arg(*args, int);
        return is_signed ? (uint64_t)(int64_t)(int16_t)v : (uint16_t)v;
    }
    case qualifier_hh: {
        int v = va_arg(*args, int);
        return is_signed ? (uint64_t)(int64_t)(int8_t)v : (uint8_t)v;
    }
    case qualifier_none:
    default:
        if (is_signed)
            return (uint64_t)(int64_t)va_arg(*args, int);
        return va_arg(*args, unsigned);
    }
}

void format_number(print_sink *out, const conversion *conv, uint64_t value, number_base base)
{
    unsigned flags = conv->flags;
    char sign = 0;
    if (flags & flag_signed) {
        if ((int64_t)value < 0) {
            sign = '-';
            // Negating as unsigned also works for the most negative value, whose magnitude 2^63
            // does not fit int64_t.
            value = 0 - value;
        } else if (flags & flag_plus) {
            sign = '+';
        } else if (flags & flag_space) {
            sign = ' ';
        }
    }

    char scratch[digit_scratch_size];
    int start = number_digits(value, base, flags & flag_lower, scratch);
    int64_t digits = digit_scratch_size - start;

    // Without a precision at least one digit is printed, which is where the "0" for value 0 comes
    // from; an explicit precision of 0 prints no digit for it.
    int64_t precision = conv->precision < 0 ? 1 : conv->precision;
    if (precision < digits)
        precision = digits;
    const char *prefix = "";
    if (flags & flag_alternate) {
        // Octal gets one extra leading zero only when the precision does not already supply one: 8
        // under "%#o" has digits "10", so precision goes from 2 to 3 and gives "010". In hex,
        // value 0 gets the prefix too, unless its precision is 0.
        if (base == base_octal && digits == precision)
            ++precision;
        else if (base == base_hex && precision > 0)
            prefix = flags & flag_lower ? "0x" : "0X";
    }
    size_t prefix_length = strlen(prefix);

    int64_t width = conv->width - (sign ? 1 : 0) - (int64_t)prefix_length;
    // Zero padding is turned into precision, so the zeros land after the sign and prefix: -42
    // under "%05d" leaves width 4, precision rises from 2 to 4, and the result is "-0042".
    if ((flags & flag_zero) && precision < width)
        precision = width;
    int64_t padding = width - precision;

    if (!(flags & flag_left))
        emit_repeated(out, ' ', padding);
    if (sign)
        emit(out, sign);
    emit_bytes(out, prefix, prefix_length);
    emit_repeated(out, '0', precision - digits);
    emit_bytes(out, scratch + start, (size_t)digits);
    if (flags & flag_left)
        emit_repeated(out, ' ', padding);
}

// Surrogates: a high one followed by a low one is one character of 4 bytes; any other
// surrogate stands for U+FFFD.
bool high_surrogate(uint16_t unit)
{
    return unit >= 0xd800 && unit <= 0xdbff;
}
bool low_surrogate(uint16_t unit)
{
    return unit >= 0xdc00 && unit <= 0xdfff;
}

// Encodes the character at text; returns its bytes and the units it took.
unsigned utf16_to_utf8(const uint16_t *text, unsigned *units, uint8_t *bytes)
{
    uint16_t first = load_text_unit(text);
    uint32_t code = first;
    *units = 1;
    if (high_surrogate(first) && low_surrogate(load_text_unit(text + 1))) {
        code = 0x10000 + ((uint32_t)(first - 0xd800) << 10) + (uint32_t)(load_text_unit(text + 1) - 0xdc00);
        *units = 2;
    } else if (high_surrogate(first) || low_surrogate(first)) {
        code = 0xfffd;
    }
    if (code < 0x80) {
        bytes[0] = (uint8_t)code;
        return 1;
    }
    if (code < 0x800) {
        bytes[0] = (uint8_t)(0xc0 | code >> 6);
        bytes[1] = (uint8_t)(0x80 | (code & 0x3f));
        return 2;
    }
    if (code < 0x10000) {
        bytes[0] = (uint8_t)(0xe0 | code >> 12);
        bytes[1] = (uint8_t)(0x80 | (code >> 6 & 0x3f));
        bytes[2] = (uint8_t)(0x80 | (code & 0x3f));
        return 3;
    }
    bytes[0] = (uint8_t)(0xf0 | code >> 18);
    bytes[1] = (uint8_t)(0x80 | (code >> 12 & 0x3f));
    bytes[2] = (uint8_t)(0x80 | (code >> 6 & 0x3f));
    bytes[3] = (uint8_t)(0x80 | (code & 0x3f));
    return 4;
}

// UTF-8 bytes of the whole characters that fit in limit (negative: no limit). A high
// surrogate needs room for 4 bytes even when it turns out to stand alone. The limit is
// tested before each unit is read: text bounded by a precision need not end in a 0 unit.
int64_t utf16_measure(const uint16_t *text, int64_t limit)
{
    int64_t bytes = 0;
    for (const uint16_t *p = text; limit < 0 || bytes < limit;) {
        uint16_t unit = load_text_unit(p);
        if (!unit)
            break;
        if (limit >= 0 && high_surrogate(unit) && limit - bytes < 4)
            break;
        uint8_t scratch[4];
        unsigned units;
        unsigned n = utf16_to_utf8(p, &units, scratch);
        if (limit >= 0 && bytes + n > limit)
            break;
        bytes += n;
        p += units;
    }
    return bytes;
}

void emit_utf16(print_sink *out, const uint16_t *text, int64_t length)
{
    // length must come from utf16_measure on the same text; the byte count then ends exactly on a
    // character boundary and the loop stops before the terminator.
    for (int64_t done = 0; done < length;) {
        uint8_t bytes[4];
        unsigned units;
        unsigned n = utf16_to_utf8(text, &units, bytes);
        emit_utf8_sequence(out, bytes, n);
        done += n;
        text += units;
    }
}

void format_text(print_sink *out, const conversion *conv, const void *text)
{
    int64_t precision = conv->precision;
    bool utf16 = conv->flags & flag_utf16;
    if (!text) {
        // "(null)" is printed whole or not at all, so a precision below 6 gives an empty text. The
        // replacement is a byte string, hence utf16 is switched off.
        text = precision < 0 || precision >= 6 ? "(null)" : "";
        utf16 = false;
    }
    int64_t length;
    if (utf16)
        length = utf16_measure((const uint16_t *)text, precision);
    else
        length = (int64_t)(precision < 0 ? strlen((const char *)text) : strnlen((const char *)text, (size_t)precision));

    int64_t padding = conv->width - length;
    if (!(conv->flags & flag_left))
        emit_repeated(out, ' ', padding);
    if (utf16)
        emit_utf16(out, (const uint16_t *)text, length);
    else
        emit_bytes(out, (const char *)text, (size_t)length);
    if (conv->flags & flag_left)
        emit_repeated(out, ' ', padding);
}

void format_char(print_sink *out, const conversion *conv, int value)
{
    // The zero unit ends the one-character string for utf16_measure. A wide character 0 therefore
    // measures 0 bytes and prints only padding, while a plain "%c" with 0 emits a NUL byte and
    // counts it.
    uint16_t unit[2] = {(uint16_t)value, 0};
    int64_t length = (conv->flags & flag_utf16) ? utf16_measure(unit, -1) : 1;
    int64_t padding = conv->width - length;
    if (!(conv->flags & flag_left))
        emit_repeated(out, ' ', padding);
    if (conv->flags & flag_utf16)
        emit_utf16(out, unit, length);
    else
        emit(out, (char)value);
    if (conv->flags & flag_left)
        emit_repeated(out, ' ', padding);
}

// Reads flags, width, precision and qualifier after a "%"; leaves format at the
// conversion character.
void parse_conversion(const char **format, va_list *args, conversion *conv)
{
    conv->flags = 0;
    // In the switch, continue steps the loop to the next flag character, while break leaves only
    // the switch and reaches the break that ends the loop. Flags may repeat and come in any order.
    for (;; ++*format) {
        switch (**format) {
        case '-':
            conv->flags |= flag_left;
            continue;
        case '+':
            conv->flags |= flag_plus;
            continue;
        case ' ':
            conv->flags |= flag_space;
            continue;
        case '#':
            conv->flags |= flag_alternate;
            continue;
        case '0':
            conv->flags |= flag_zero;
            continue;
        default:
            break;
        }
        break;
    }

    conv->width = parse_format_number(format, args);
    // Only a "*" argument is meant to be negative here: -8 means left-aligned in 8 columns.
    if (conv->width < 0) {
        conv->flags |= flag_left;
        conv->width = -conv->width;
    }
    // Left alignment wins over zero padding whichever flag came first.
    if (conv->flags & flag_left)
        conv->flags &= ~flag_zero;

    conv->precision = -1;
    // A "." without digits means precision 0. Any precision of 0 or more cancels zero padding; a
    // negative "*" counts as no precision and leaves the flag alone.
    if (**format == '.') {
        ++*format;
        conv->precision = parse_format_number(format, args);
        if (conv->precision >= 0)
            conv->flags &= ~flag_zero;
        else
            conv->precision = -1;
    }

    conv->length = qualifier_none;
    if (**format == 'h') {
        ++*format;
        conv->length = qualifier_h;
        if (**format == 'h') {
            ++*format;
            conv->length = qualifier_hh;
        }
    } else if (**format == 'l') {
        ++*format;
        conv->length = qualifier_l;
        // "l" and "ll" are the same here: both fetch a 64-bit integer.
        if (**format == 'l')
            ++*format;
    }
}

}  // namespace

int vsnprintf(char *buffer, size_t size, const char *format, va_list args)
{
    print_sink out = {buffer, size, 0};
    va_list arguments;
    // The helpers advance the list through a pointer. Where va_list is an array type, a parameter
    // decays to a pointer and its address has the wrong type, so a local copy is used; it needs
    // its own va_end.
    va_copy(arguments, args);

    for (const char *f = format; *f;) {
        if (*f != '%') {
            emit(&out, *f++);
            continue;
        }
        ++f;
        if (*f == '%') {
            emit(&out, *f++);
            continue;
        }

        conversion conv;
        parse_conversion(&f, &arguments, &conv);
        if (conv.length == qualifier_l)
            conv.flags |= flag_utf16;  // only c and s look at it

        bool stop = false;
        switch (*f) {
        case 'c':
            format_char(&out, &conv, va_arg(arguments, int));
            break;
        case 's':
            // const char * or, for "%ls", const char16 *.
            format_text(&out, &conv, va_arg(arguments, const void *));
            break;
        case 'd':
        case 'i':
            conv.flags |= flag_signed;
            format_number(&out, &conv, fetch_integer(&arguments, conv.length, true), base_decimal);
            break;
        case 'u':
            format_number(&out, &conv, fetch_integer(&arguments, conv.length, false), base_decimal);
            break;
        case 'o':
            format_number(&out, &conv, fetch_integer(&arguments, conv.length, false), base_octal);
            break;
        case 'x':
            conv.flags |= flag_lower;
            format_number(&out, &conv, fetch_integer(&arguments, conv.length, false), base_hex);
            break;
        case 'X':
            format_number(&out, &conv, fetch_integer(&arguments, conv.length, false), base_hex);
            break;
        case 'p':
            conv.flags |= flag_lower;
            // Pointers print as 16 zero-filled digits without a prefix: 0x1000 becomes
            // 0000000000001000.
            if (conv.precision < 0)
                conv.precision = 16;
            format_number(&out, &conv, (uint64_t)(uintptr_t)va_arg(arguments, const void *), base_hex);
            break;
        default:
            // Unknown conversion, or "%" at the end of the format.
            stop = true;
            break;
        }
        // The break inside the switch cannot leave the loop, hence the flag. Formatting ends here,
        // and what was produced so far is kept and terminated.
        if (stop)
            break;
        ++f;
    }
    va_end(arguments);

    // With size 8 and 12 bytes produced the NUL goes to index 7. With size 0 the buffer is not
    // touched, so a call can just measure.
    if (size > 0)
        buffer[out.count < size - 1 ? out.count : size - 1] = 0;
    return (int)out.count;
}

}  // namespace boot

void fatal_error_formatted(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = boot::vsnprintf(fatal_error_buffer, FATAL_ERROR_BUFFER_SIZE, format, args);
    va_end(args);
    // The return value is the untruncated length, so it is clamped to the bytes really stored
    // before it serves as an index.
    int stored = n < 0 || n > FATAL_ERROR_BUFFER_SIZE - 1 ? FATAL_ERROR_BUFFER_SIZE - 1 : n;
    // One trailing newline is dropped, since the warning framing adds its own line breaks after
    // the text.
    if (stored > 0 && fatal_error_buffer[stored - 1] == '\n')
        fatal_error_buffer[stored - 1] = 0;
    fatal_error(fatal_error_buffer);
}
