#pragma once
// Helpers every step of mkimage shares: numbers in its messages, whole-file reads.

#include <cstdint>
#include <string>
#include <vector>

// value as "0x..." in lower case, for messages.
std::string hex(uint64_t value);

// text with every byte outside printable ASCII written \xNN (and the backslash doubled),
// so that names taken from an input cannot send terminal control sequences.
std::string printable(const std::string &text);

// The whole of the regular file at path into bytes. False on failure (anything but a
// regular file included), with the reason in *error when error is not null.
bool read_file(const std::string &path, std::vector<uint8_t> *bytes, std::string *error = nullptr);
