// Writes a phonebook for the benchmarks (bench/phonebooks.h) to a file:
//
//   make_phonebook FILE ENTRIES [realistic|counting]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "phonebooks.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_phonebook FILE ENTRIES [realistic|counting]\n");
        return 2;
    }
    bool realistic = argc < 4 || std::string(argv[3]) != "counting";
    std::ofstream(argv[1], std::ios::binary)
        << phonebooks::phonebook(static_cast<unsigned>(std::atoi(argv[2])), realistic);
    return 0;
}
