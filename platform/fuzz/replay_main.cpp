// Replays a fuzz target's inputs without libFuzzer: each argument that names a file is one
// input, given to the target once. Arguments starting with '-' (libFuzzer's options) are
// skipped. An input that takes longer than KESL_FUZZ_REPLAY_TIMEOUT seconds (default 30) ends
// the run with SIGALRM. Used by the sanitizer test tree, so the regressions need no clang build.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
    unsigned timeout = 30;
    if (const char* text = std::getenv("KESL_FUZZ_REPLAY_TIMEOUT")) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 3600) {
            std::fprintf(stderr, "replay: KESL_FUZZ_REPLAY_TIMEOUT \"%s\" is not 1..3600 seconds\n", text);
            return 2;
        }
        timeout = static_cast<unsigned>(value);
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    unsigned count = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 2;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", argv[i], bytes.size());
        ::alarm(timeout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ::alarm(0);
        ++count;
    }
    std::fprintf(stderr, "replay: %u inputs done\n", count);
    return 0;
}
