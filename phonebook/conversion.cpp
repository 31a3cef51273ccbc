// Which path of the entry conversion the run takes: the fastest that the
// target has, chosen here and nowhere else.
//   - copy and clear where the build asks for it (DOS: an emulator charges
//     each instruction, and each element of a string instruction, one, and
//     there it is the fastest, a handful of instructions a text);
//   - 16-byte vectors where the processor has them (SSE2, NEON, AltiVec, the
//     vector facility of IBM Z);
//   - machine words elsewhere (Debian's i386, armhf and s390x, whose
//     compilers lower vectors to bytes).
#include "conversion_paths.h"
#include "phonebook_records.h"

#if defined(BOOKLIFT_COPY_AND_CLEAR)
const char tool_conversion[] = "copy and clear";
void convert_entry_into(const unsigned char* old, unsigned char* out) { convert_entry_clears(old, out); }
void convert_entries_into(const unsigned char* old, unsigned char* out, std::size_t count) {
    convert_entries_clears(old, out, count);
}
#elif defined(__SSE2__) || defined(__ARM_NEON) || defined(__ALTIVEC__) || defined(__VX__)
const char tool_conversion[] = "vectors";
void convert_entry_into(const unsigned char* old, unsigned char* out) { convert_entry_vectors(old, out); }
void convert_entries_into(const unsigned char* old, unsigned char* out, std::size_t count) {
    convert_entries_vectors(old, out, count);
}
#else
const char tool_conversion[] = "words";
void convert_entry_into(const unsigned char* old, unsigned char* out) { convert_entry_words(old, out); }
void convert_entries_into(const unsigned char* old, unsigned char* out, std::size_t count) {
    convert_entries_words(old, out, count);
}
#endif
