// A seed a harness makes itself (a document built by the code's own writer)
// goes into the corpus folder libFuzzer writes to: the first folder among the
// command-line arguments. Called from LLVMFuzzerInitialize; an existing seed
// is left alone.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace FuzzCorpus {

inline void addSeed(int argc, char** argv, const char* name, const std::vector<uint8_t>& bytes) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        struct stat info;
        if (arg[0] == '-' || stat(arg, &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        const std::string seed = std::string(arg) + "/" + name;
        if (stat(seed.c_str(), &info) != 0) {
            if (FILE* f = std::fopen(seed.c_str(), "wb")) {
                std::fwrite(bytes.data(), 1, bytes.size(), f);
                std::fclose(f);
            }
        }
        return;
    }
}

} // namespace FuzzCorpus
