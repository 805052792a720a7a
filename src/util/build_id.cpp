#include "util/build_id.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

// The linker places this symbol at the program's own ELF header, wherever it was loaded.
extern "C" const ElfW(Ehdr) __ehdr_start  // NOLINT(bugprone-reserved-identifier): the linker's name
    __attribute__((weak, visibility("hidden")));

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

struct BUILD_ID {
    const unsigned char* bytes = nullptr;
    size_t length = 0;
    uintptr_t load_bias = 0;
};

size_t align_up(size_t value, size_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// The build-id note in one PT_NOTE segment, or nothing.
bool find_in_notes(const unsigned char* notes, size_t size, size_t alignment, BUILD_ID& id) {
    size_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) note;
        memcpy(&note, notes + at, sizeof note);
        size_t name_at = at + sizeof note;
        size_t desc_at = name_at + align_up(note.n_namesz, alignment);
        size_t next = desc_at + align_up(note.n_descsz, alignment);
        if (next > size || next <= at)
            return false;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            memcmp(notes + name_at, "GNU", 4) == 0) {
            id.bytes = notes + desc_at;
            id.length = note.n_descsz;
            return true;
        }
        at = next;
    }
    return false;
}

// The program's headers are read with memcpy from plain addresses: they lie beyond the one
// object (the ELF header) that the linker's symbol stands for.
template <class T>
T read_at(uintptr_t address) {
    T value;
    memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

BUILD_ID find_build_id() {
    BUILD_ID id;
    if (!&__ehdr_start)
        return id;
    uintptr_t image = reinterpret_cast<uintptr_t>(&__ehdr_start);
    ElfW(Ehdr) header = read_at<ElfW(Ehdr)>(image);
    uintptr_t segments = image + header.e_phoff;
    // The segment that holds the ELF header says at which address the file was linked.
    for (size_t i = 0; i < header.e_phnum; i++) {
        ElfW(Phdr) segment = read_at<ElfW(Phdr)>(segments + i * sizeof(ElfW(Phdr)));
        if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
            id.load_bias = image - segment.p_vaddr;
            break;
        }
    }
    for (size_t i = 0; i < header.e_phnum; i++) {
        ElfW(Phdr) segment = read_at<ElfW(Phdr)>(segments + i * sizeof(ElfW(Phdr)));
        if (segment.p_type != PT_NOTE)
            continue;
        const unsigned char* notes =
            reinterpret_cast<const unsigned char*>(id.load_bias + segment.p_vaddr);
        if (find_in_notes(notes, segment.p_memsz, segment.p_align == 8 ? 8 : 4, id))
            return id;
    }
    return BUILD_ID{};
}

void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Hexadecimal digits by hand: no formatting function inside a crash handler.
size_t hex_text(uintptr_t value, char* out) {
    char digits[2 * sizeof value];
    size_t n = 0;
    do {
        digits[n++] = HEX_DIGITS[value & 0xf];
        value >>= 4;
    } while (value);
    for (size_t i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    return n;
}

}  // namespace

size_t program_build_id(char* out, size_t size) {
    if (size == 0)
        return 0;
    BUILD_ID id = find_build_id();
    size_t n = 0;
    for (size_t i = 0; i < id.length && n + 2 < size; i++) {
        out[n++] = HEX_DIGITS[id.bytes[i] >> 4];
        out[n++] = HEX_DIGITS[id.bytes[i] & 0xf];
    }
    out[n] = 0;
    return n;
}

void write_build_id_line(int fd) {
    char hex[2 * 64 + 1];
    size_t length = program_build_id(hex, sizeof hex);
    if (length == 0)
        return;
    char bias[2 * sizeof(uintptr_t)];
    size_t bias_length = hex_text(find_build_id().load_bias, bias);
    write_all(fd, "Build ID: ", 10);
    write_all(fd, hex, length);
    write_all(fd, ", load bias 0x", 14);
    write_all(fd, bias, bias_length);
    write_all(fd, "\n", 1);
}
