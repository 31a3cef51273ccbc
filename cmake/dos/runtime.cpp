// The runtime of BOOKLIFT.COM: what the C and C++ libraries would give a
// program, for a .COM program that has none. DOS loads it at offset 100h of
// one 64 KiB segment (code, data, stack and the PSP at its start; CS = DS =
// ES = SS); g++ -m16 emits 32-bit instructions for real mode, so a 386 or
// later is needed. Here: the start-up, the command line cut into words for
// main, and the memory functions the compiler calls. It calls DOS for
// nothing: the program ends through the OS layer's os_exit.
#include <cstddef>
#include <cstdint>

#include "os.h"

// The command tail in the PSP (a length byte, at most 127 characters, CR),
// and the bounds of the zero-filled data, from the linker script.
extern "C" unsigned char psp_tail[128];
extern "C" unsigned char __bss_start[], __bss_end[];

int main(int argc, char** argv);

// ---- Start-up --------------------------------------------------------------

// DOS loads a .COM at offset 100h and jumps there. The start-up clears the
// zero-filled data (DOS does not), clears the top half of ESP (g++'s 32-bit
// code addresses the stack through it), and calls the C++ entry with a
// 32-bit call, as -m16 functions return with a 32-bit return.
asm(R"(
    .pushsection .start, "ax", @progbits
    .globl _start
_start:
    cld
    movl $__bss_start, %edi
    movl $__bss_end, %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb %al, %es:(%edi)
    movzwl %sp, %esp
    calll dos_start
    .popsection
)");

// The program's name; DOS tells it only in the environment, and nothing uses it.
static char program_name[] = "BOOKLIFT";
// The command tail, cut into words.
static char tail[128];
static char* words[66];

// Splits the command tail at blanks and control characters (quotation
// marks mean nothing) and runs main with the words.
extern "C" [[noreturn]] void dos_start() {
    std::size_t length = psp_tail[0] < 127 ? psp_tail[0] : 127;
    int count = 0;
    words[count++] = program_name;
    bool in_word = false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = static_cast<char>(psp_tail[1 + i]);
        bool separator = static_cast<unsigned char>(c) <= ' ';
        tail[i] = separator ? '\0' : c;
        if (!separator && !in_word) words[count++] = tail + i;
        in_word = !separator;
    }
    tail[length] = '\0';
    words[count] = nullptr;
    os_exit(main(count, words));
}

// ---- What the compiler calls -----------------------------------------------

// The string instructions with explicit 32-bit addresses (ESI, EDI, ECX),
// which is what the compiler keeps pointers and sizes in.
// An emulator (DOSBox) charges a string instruction by the element, so the
// bulk moves four bytes an element, and the one to three bytes left one.
extern "C" void* memcpy(void* to, const void* from, std::size_t size) {
    void* d = to;
    std::size_t dwords = size >> 2, rest = size & 3;
    asm volatile("rep movsl (%%esi), %%es:(%%edi)" : "+D"(d), "+S"(from), "+c"(dwords) : : "memory");
    asm volatile("rep movsb (%%esi), %%es:(%%edi)" : "+D"(d), "+S"(from), "+c"(rest) : : "memory");
    return to;
}

extern "C" void* memset(void* to, int value, std::size_t size) {
    void* d = to;
    std::uint32_t fill = static_cast<unsigned char>(value) * 0x01010101u;
    std::size_t dwords = size >> 2, rest = size & 3;
    asm volatile("rep stosl %%eax, %%es:(%%edi)" : "+D"(d), "+c"(dwords) : "a"(fill) : "memory");
    asm volatile("rep stosb %%al, %%es:(%%edi)" : "+D"(d), "+c"(rest) : "a"(fill) : "memory");
    return to;
}

extern "C" void* memmove(void* to, const void* from, std::size_t size) {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    if (d <= s) return memcpy(to, from, size);
    while (size > 0) {
        --size;
        d[size] = s[size];
    }
    return to;
}

extern "C" int memcmp(const void* a, const void* b, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    return 0;
}

extern "C" std::size_t strlen(const char* s) {
    std::size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}
