/*
 * Expands a format string into a caller's buffer. rm_sprintf collects its arguments and hands them
 * to rm_vsprintf, which walks the format once and gathers flags, width, precision and a size
 * letter before it writes a conversion. Characters and strings are padded on the spot; numbers go
 * through rm_format_number, which returns the advanced output pointer. No state outlives a call.
 */
#include "bios_setup/rm_print.h"

#include "bios_setup/rm_string.h"

namespace {

enum format_flag : unsigned {
    flag_zero_pad = 1,
    flag_sign = 2,  // a signed conversion
    flag_plus = 4,
    flag_space = 8,
    flag_left = 16,
    flag_lower_case = 32,
    flag_alternate = 64,
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int skip_atoi(const char **s)
{
    int i = 0;
    while (is_digit(**s))
        i = i * 10 + *((*s)++) - '0';
    return i;
}

char *rm_format_number(char *out, uint32_t value, unsigned base, int width, int precision, unsigned flags)
{
    static const char digits[] = "0123456789ABCDEF";
    // OR-ing 0x20 turns 'A'-'F' and 'X' into lower case and leaves '0'-'9' alone, since their
    // codes already have that bit.
    const char lower = flags & flag_lower_case ? 0x20 : 0;
    if (flags & flag_left)
        flags &= ~flag_zero_pad;
    const char fill = flags & flag_zero_pad ? '0' : ' ';
    char sign = 0;
    if (flags & flag_sign) {
        if ((int32_t)value < 0) {
            sign = '-';
            // Negated modulo 2^32, so 0x80000000 stays itself and still prints as -2147483648.
            value = -value;
            --width;
        } else if (flags & flag_plus) {
            sign = '+';
            --width;
        } else if (flags & flag_space) {
            sign = ' ';
            --width;
        }
    }
    if (flags & flag_alternate)
        width -= base == 16 ? 2 : base == 8 ? 1 : 0;

    // Digits come out lowest first. Base 8 is the longest case here, with 11 digits for 32 bits.
    char reversed[32];
    int count = 0;
    if (value == 0)
        reversed[count++] = '0';
    while (value) {
        reversed[count++] = digits[value % base] | lower;
        value /= base;
    }
    // From here precision is the digit count with leading zeros, and width is what remains for
    // padding. "%5.3d" of 7 has count 1 and precision 3, so width becomes 2: two blanks, then
    // "007".
    if (count > precision)
        precision = count;
    width -= precision;
    // A finished padding loop leaves width at -1, so the later ones write nothing.
    if (!(flags & (flag_zero_pad | flag_left)))
        while (width-- > 0)
            *out++ = ' ';
    if (sign)
        *out++ = sign;
    if (flags & flag_alternate) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = 'X' | lower;
        }
    }
    // Zero fill has to follow the sign and prefix: "%#06x" of 0x1f gives "0x", two zeros, then
    // "1f".
    if (!(flags & flag_left))
        while (width-- > 0)
            *out++ = fill;
    while (count < precision--)
        *out++ = '0';
    while (count-- > 0)
        *out++ = reversed[count];
    while (width-- > 0)
        *out++ = ' ';
    return out;
}

}  // namespace

int rm_vsprintf(char *buffer, const char *format, va_list args)
{
    char *out = buffer;
    for (; *format; ++format) {
        if (*format != '%') {
            *out++ = *format;
            continue;
        }

        unsigned flags = 0;
        // The first step passes the '%'; the loop ends on the first character that is not a flag.
        for (;;) {
            ++format;
            if (*format == '-')
                flags |= flag_left;
            else if (*format == '+')
                flags |= flag_plus;
            else if (*format == ' ')
                flags |= flag_space;
            else if (*format == '#')
                flags |= flag_alternate;
            else if (*format == '0')
                flags |= flag_zero_pad;
            else
                break;
        }

        int width = -1;
        if (is_digit(*format)) {
            width = skip_atoi(&format);
        } else if (*format == '*') {
            ++format;
            width = va_arg(args, int);
            // A negative '*' width means left alignment in its absolute value.
            if (width < 0) {
                width = -width;
                flags |= flag_left;
            }
        }

        int precision = -1;
        if (*format == '.') {
            ++format;
            if (is_digit(*format)) {
                precision = skip_atoi(&format);
            } else if (*format == '*') {
                ++format;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }

        char qualifier = 0;
        if (*format == 'h' || *format == 'l' || *format == 'L')
            qualifier = *format++;

        unsigned base = 10;
        switch (*format) {
        case 'c':
            // The decrement comes first because the character itself takes one column: width 3
            // gives two blanks.
            if (!(flags & flag_left))
                while (--width > 0)
                    *out++ = ' ';
            *out++ = (char)va_arg(args, int);
            while (--width > 0)
                *out++ = ' ';
            continue;
        case 's': {
            const char *text = va_arg(args, const char *);
            // With a precision, no byte beyond that many is read, so the text then needs no NUL.
            int length = (int)rm_strnlen(text, precision < 0 ? (size_t)-1 : (size_t)precision);
            if (!(flags & flag_left))
                while (length < width--)
                    *out++ = ' ';
            for (int i = 0; i < length; ++i)
                *out++ = *text++;
            while (length < width--)
                *out++ = ' ';
            continue;
        }
        case 'p':
            // A pointer without a width prints as eight zero-filled digits.
            if (width == -1) {
                width = 8;
                flags |= flag_zero_pad;
            }
            out = rm_format_number(out, (uint32_t)(uintptr_t)va_arg(args, void *), 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int *) = (int)(out - buffer);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= flag_lower_case;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= flag_sign;
            break;
        case 'u':
            break;
        // An unknown conversion is copied out with its '%'. If the format ends after the '%',
        // stepping back lets the outer loop's increment land on the NUL again and stop there.
        default:
            *out++ = '%';
            if (*format)
                *out++ = *format;
            else
                --format;
            continue;
        }

        uint32_t value = va_arg(args, uint32_t);
        // The argument was promoted to 32 bits, so 'h' cuts it back: 0xffff prints as -1 with
        // "%hd" and 65535 with "%hu". The other size letters change nothing.
        if (qualifier == 'h')
            value = flags & flag_sign ? (uint32_t)(int32_t)(int16_t)value : (uint16_t)value;
        out = rm_format_number(out, value, base, width, precision, flags);
    }
    *out = 0;
    return (int)(out - buffer);
}

int rm_sprintf(char *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int count = rm_vsprintf(buffer, format, args);
    va_end(args);
    return count;
}
