#pragma once
// The kernel command line: lookups over the active block's command line (read only, never
// allocating) and the parsers that split a private, writable copy of an argument string.

#include "arch/compiler.h"

// The lookups read at most up to (start & ~15) + this, whether or not a NUL came first.
#define CMDLINE_SCAN_WINDOW 0x10000

// Class masks of char_class_table (ISO 8859-1). Only CHAR_CLASS_BLANK is tested.
#define CHAR_CLASS_UPPER 0x01
#define CHAR_CLASS_LOWER 0x02
#define CHAR_CLASS_DIGIT 0x04
#define CHAR_CLASS_CONTROL 0x08
#define CHAR_CLASS_PUNCT 0x10
#define CHAR_CLASS_BLANK 0x20
#define CHAR_CLASS_HEX_LETTER 0x40
#define CHAR_CLASS_HARD_SPACE 0x80

extern const uint8_t char_class_table[256];

// The command line's most: cmdline_size (2047) and the NUL. It must lie within the
// processor's reach for the command line to count.
#define CMDLINE_MAX_SIZE 0x800

struct zero_page;

// (ext_cmd_line_ptr << 32) | cmd_line_ptr of block; 0 when there is none, and also when
// [address, address + CMDLINE_MAX_SIZE) is out of the processor's reach: such a command
// line counts as none everywhere, it is never mapped or read.
uint64_t zero_page_cmdline_address(const zero_page *block);
// The same for the active block (0 without one).
uint64_t boot_cmdline_address();
// Where a scan of the command line at address ends even without a NUL: the window's end,
// or reachable_end() when that comes first. Only the first CMDLINE_MAX_SIZE bytes are
// vouched for within reach; a read beyond reach would fault for good.
uint64_t cmdline_scan_end(uint64_t address);
// The active block's command-line address when it is out of reach, otherwise 0; the main
// path warns about it once the console is up.
uint64_t boot_cmdline_unreachable_address();

// Value of the last word "option=value": copies at most size - 1 bytes and a NUL into
// buffer (nothing at all for size <= 0) and returns the value's full length. -1 when no
// word matches (buffer then holds the empty string) or there is no command line (buffer
// untouched).
int32_t cmdline_find_value_in(uint64_t address, const char *option, char *buffer, int32_t size);
int32_t cmdline_find_value(const char *option, char *buffer, int32_t size);

// 1-based position of the first word that is exactly option, 0 when none is, -1 when
// there is no command line (so a test for non-zero finds every flag then).
int32_t cmdline_find_flag_in(uint64_t address, const char *option);
int32_t cmdline_find_flag(const char *option);

// First byte of text without the blank class (the NUL at the latest).
char *skip_blank_chars(char *text);

// Splits the next token of args in place into param and value (null without "="),
// honouring double quotes; returns the rest of args past the blanks after the token.
char *split_next_param(char *args, char **param, char **value);

// Whether the comma list holds exactly element; an empty list holds nothing.
bool option_list_contains(const char *list, const char *element);

// A number with base detection and an optional K/M/G/T/P/E suffix (no overflow check);
// end, when given, receives the position after the number and the suffix.
uint64_t parse_size_with_suffix(const char *text, const char **end);
