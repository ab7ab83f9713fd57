#pragma once

#include <filesystem>
#include <string>

namespace kesl {

// Replaces `target` with `content` through a fresh 0600 file beside it and a rename, so a
// reader sees the old or the new content, never a part. False on any failure (nothing left).
bool writeFileAtomically(const std::filesystem::path& target, const std::string& content);

// The whole content of a regular file (symbolic links not followed); false when unreadable.
bool readRegularFile(const std::filesystem::path& path, std::string& content);

// A folder only this process's user may use: created 0700 when missing; refused when it is not
// a directory (a symbolic link included), is owned by another user, or group or others may
// write to it.
class PrivateFolder {
public:
    explicit PrivateFolder(std::filesystem::path path) : m_path(std::move(path)) {}

    // Creates or checks the folder; false (with a log line) when it may not be used.
    bool ready() const;
    const std::filesystem::path& path() const { return m_path; }

    // A new empty 0600 file under a fresh name "<prefix>XXXXXX<suffix>" (created exclusively, so never
    // through a planted link);
    // empty path on failure.
    std::filesystem::path createFile(const std::string& prefix, const std::string& suffix) const;
    // A fresh name that does not exist yet (the folder being private, nobody else can take it).
    std::filesystem::path freshName(const std::string& prefix, const std::string& suffix) const;
    // A new 0700 sub-folder "<prefix>XXXXXX"; empty path on failure.
    std::filesystem::path createFolder(const std::string& prefix) const;
    // Removes the entries whose names start with `prefix`, except `keep`.
    void removeStartingWith(const std::string& prefix, const std::filesystem::path& keep = {}) const;

private:
    std::filesystem::path m_path;
};

}  // namespace kesl
