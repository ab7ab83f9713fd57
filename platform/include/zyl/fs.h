#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace zyl::fs {

// Process-wide root under which fixed target paths (/data, /etc/kesl, /proc, /sys ...)
// resolve. Default "/". Set it during start-up (or in a test) before other threads run.
void setRootPrefix(const std::filesystem::path& prefix);
std::filesystem::path rootPrefix();
// An absolute path placed under the root prefix; a relative path is returned unchanged.
std::filesystem::path rootPath(const std::filesystem::path& path);

// Makes an SQLite database at `path` private to its owner before it is opened: creates the
// file with mode 0600 when it does not exist, and narrows an existing database and its
// "-wal", "-shm" and "-journal" files to 0600 when others may read them. SQLite creates
// those companions with the mode of the database file. Failures are left for the open to
// report; special names (":memory:", "", "file:" URIs) are left alone.
void makeDatabasePrivate(const std::filesystem::path& path);

}  // namespace zyl::fs

namespace zyl::filesystem {

// One listed directory entry.
struct FileInfo {
    std::filesystem::path path;
    uint64_t size = 0;  // regular files only, else 0
    int depth = 0;      // 0 directly inside the listed directory
    bool isDir = false; // symbolic links followed
};

// Appends the entries of `root` to `out` (not emptied first); true when a directory was listed.
// A regular file is appended as its own entry and yields false.
bool listFiles(const std::filesystem::path& root, bool recursive, int maxDepth, std::vector<FileInfo>& out);
// Canonical absolute path of an existing path; `out` unchanged on failure.
bool realPath(const std::filesystem::path& in, std::filesystem::path& out);
// The working directory, or an empty path on failure.
std::filesystem::path getCurrentDirectory();

}  // namespace zyl::filesystem
