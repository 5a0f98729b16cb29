/*
 * Formats numbers and untrusted text for messages and reads whole regular files into memory. The
 * helpers keep no state between calls.
 */
#include "image/mkimage/tool_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string hex(uint64_t value)
{
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string printable(const std::string &text)
{
    std::string out;
    // Unsigned, so bytes from 0x80 up fail the range test and print as two digits: 0x1b becomes
    // \x1b and 0xff becomes \xff.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

bool read_file(const std::string &path, std::vector<uint8_t> *bytes, std::string *error)
{
    // Non-blocking, so that a FIFO is refused below instead of waiting for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    // A directory, a FIFO or a device would fail late or be read forever.
    struct stat status;
    // Checks the open descriptor rather than the path, so the file tested is the file read.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        if (error)
            *error = "not a regular file";
        return false;
    }
    bytes->clear();
    uint8_t buffer[1 << 16];
    ssize_t got;
    // An interrupted read is retried; zero bytes means end of file.
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0)
            bytes->insert(bytes->end(), buffer, buffer + got);
    }
    // Saved first because close may overwrite errno. After a read error *bytes keeps what was read
    // so far.
    int read_errno = errno;
    close(fd);
    if (got < 0) {
        if (error)
            *error = std::string("read error: ") + std::strerror(read_errno);
        return false;
    }
    return true;
}
