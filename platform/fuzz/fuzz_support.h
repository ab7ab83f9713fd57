#pragma once

// Shared pieces of the fuzz targets: silent logging, a scratch folder per process, and a
// check that stops the run with a message when a round trip or invariant breaks.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/common.h>

#if __has_include("log/logging.h")
#include "log/logging.h"
#define KESL_FUZZ_PLATFORM_LOG 1
#endif

namespace kesl::fuzz {

// Log lines go nowhere: stdout to /dev/null, the platform logger off.
inline void quiet() {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
#ifdef KESL_FUZZ_PLATFORM_LOG
    logging::getLogger();
    logging::setLevel(spdlog::level::off);
#endif
}

// A fresh folder in memory (/dev/shm) or else under the temporary directory, removed when the
// process ends.
inline const std::filesystem::path& scratchDir() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "kesl-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] { std::error_code ec; std::filesystem::remove_all(scratchDir(), ec); });
        return std::filesystem::path(pattern);
    }();
    return dir;
}

inline void writeFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Aborts, so that libFuzzer saves the input, when an invariant of the code under test breaks.
inline void check(bool condition, const char* what, const std::string& detail = std::string()) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
        std::abort();
    }
}

}  // namespace kesl::fuzz
