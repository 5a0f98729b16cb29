// insn_lengths --mode 64|32 FILE: decodes FILE (raw code bytes) at each hexadecimal offset
// read from standard input, one per line of at most 255 characters, and prints
// "OFFSET LENGTH RESULT" per offset, so that the image's decoder can be compared with other
// decoders. Exits 1 after one line on standard error when an input line is too long, is no
// offset, or the output cannot be written.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/insn_decoder.h"
#include "guest/opcode_tables.h"
#include "runtime/messages.h"

// The decoder's string routines can warn; this tool has no console of the image's.
void warn_message(const char *text)
{
    fprintf(stderr, "insn_lengths: %s\n", text);
}

namespace {

constexpr size_t LINE_LIMIT = 255;  // characters, without the line end

int usage()
{
    fprintf(stderr, "usage: insn_lengths --mode 64|32 FILE < OFFSETS\n");
    return 2;
}

bool read_file(const char *path, std::vector<uint8_t> *bytes)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes->insert(bytes->end(), buffer, buffer + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    int mode = -1;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--mode") && i + 1 < argc) {
            const char *m = argv[++i];
            if (!strcmp(m, "64"))
                mode = INSN_MODE_64;
            else if (!strcmp(m, "32"))
                mode = INSN_MODE_32;
            else
                return usage();
        } else if (!path && argv[i][0] != '-') {
            path = argv[i];
        } else {
            return usage();
        }
    }
    if (mode < 0 || !path)
        return usage();

    std::vector<uint8_t> code;
    if (!read_file(path, &code)) {
        fprintf(stderr, "insn_lengths: cannot read %s: %s\n", path, strerror(errno));
        return 1;
    }
    fill_opcode_table_refs();

    // Room for one character more than a line may have, so that a longer one shows.
    char line[LINE_LIMIT + 2];
    unsigned long line_number = 0;
    while (fgets(line, sizeof(line), stdin)) {
        line_number++;
        std::string text(line);
        if (text.back() != '\n' && text.size() > LINE_LIMIT) {
            fprintf(stderr, "insn_lengths: line %lu: longer than %zu characters\n", line_number, LINE_LIMIT);
            return 1;
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        if (text.empty())
            continue;
        char *end = nullptr;
        errno = 0;
        unsigned long long offset = strtoull(text.c_str(), &end, 16);
        if (errno || *end || text[0] == '-' || offset >= code.size()) {
            fprintf(stderr, "insn_lengths: line %lu: not an offset into %s: %s\n", line_number, path, text.c_str());
            return 1;
        }
        size_t available = code.size() - offset;
        int32_t length = int32_t(available < INSN_MAX_LENGTH ? available : INSN_MAX_LENGTH);
        decoded_insn insn;
        int result = decode_instruction(&insn, code.data() + offset, length, mode);
        if (printf("%s %u %d\n", text.c_str(), unsigned(insn.insn_length), result) < 0)
            break;
    }
    if (ferror(stdin)) {
        fprintf(stderr, "insn_lengths: cannot read the offsets: %s\n", strerror(errno));
        return 1;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "insn_lengths: cannot write the output: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
