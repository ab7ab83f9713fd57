/*
 * Ties a uniquely named folder to an object's lifetime and adds whole-file read and write helpers.
 */
#pragma once

// Test helper: a fresh temporary directory, removed with its contents at the end.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testdir {

class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp() overwrites the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/kesl_test_XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(m_path, ec);
    }
    // A copy would delete the same folder twice.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testdir
