// The media side of sync sessions, on real files in a scratch folder: listing, chunked
// reading, the staged write with its running SHA-256, names and caps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesl/coordination/sync_file_manager.h"
#include "scratch_dir.h"

using namespace kesl::coordination;
namespace fs = std::filesystem;

namespace {

// Exercises a media folder's file manager against real files: its static helpers first, then
// listing and chunked reads, then staged writes that either replace a file whole or leave the old
// one in place. The fixture points a manager at a "media" subfolder without creating it, so a test
// decides whether the folder exists. Its receive helper walks the required order of start, chunks
// and finalize and stops at the first refusal, and its staged helper then shows which temporary
// files remain. Announced checksums mostly come from the manager's own hash function, which two
// fixed SHA-256 values anchor.
std::vector<uint8_t> bytesOf(std::string const& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The i / 251 term keeps the 256-byte cycle of i * 7 from repeating exactly: byte 0 is 0, but byte
// 256 is (1792 + 1) & 0xFF = 1. A chunk written twice or in the wrong place therefore changes the
// content.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

struct Media {
    Media() { files.setMediaDirectory((dir.path() / "media").string().c_str()); }
    fs::path path(std::string const& name) const { return dir.path() / "media" / name; }
    void put(std::string const& name, std::string const& content) {
        fs::create_directories(dir.path() / "media");
        testdir::writeFile(path(name), content);
    }
    // Hashes by way of a file beside the media folder, not in it, so the probe does not turn up in
    // listings. Each call overwrites the same probe.
    zyl::String checksumOf(std::string const& content) {
        testdir::writeFile(dir / "probe", content);
        return SyncFileManager::calculateChecksum((dir / "probe").string().c_str());
    }
    // Receives `content` under `name`, announcing `checksum` and `size`.
    bool receive(std::string const& name, std::string const& content, zyl::String const& checksum) {
        if (!files.startFileWrite(name.c_str(), checksum, content.size())) return false;
        // Empty content skips the loop and goes straight from start to finalize; 65537 bytes make
        // one full chunk and one of a single byte.
        for (size_t offset = 0; offset < content.size(); offset += SyncFileManager::CHUNK_BYTES) {
            if (!files.writeChunk(bytesOf(content.substr(offset, SyncFileManager::CHUNK_BYTES))))
                return false;
        }
        return files.finalizeFile();
    }
    std::vector<std::string> staged() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code argument, a staging folder that does not exist gives an empty list
        // instead of an exception.
        for (auto const& e :
             fs::directory_iterator(dir.path() / "media" / SyncFileManager::STAGING_FOLDER, ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    // Declared before the manager and so destroyed after it: a write still open is aborted while
    // the scratch folder object is alive.
    testdir::ScratchDir dir;
    SyncFileManager files;
};

}  // namespace

TEST(SyncFileManager, MimeTypesChecksumsAndBase64) {
    struct MimeCase {
        char const* name;
        char const* mime;
    };
    // Case is ignored, only the last extension counts, and a leading dot is enough to start one,
    // so ".mov" is a video while "trailing." has no type.
    for (MimeCase const& c : std::vector<MimeCase>{{"Clip.MP4", "video/mp4"},
                                                   {"photo.JPEG", "image/jpeg"},
                                                   {"archive.tar.gz", "application/octet-stream"},
                                                   {"noextension", "application/octet-stream"},
                                                   {"a.svg", "image/svg+xml"},
                                                   {"b.ogv", "video/ogg"},
                                                   {".mov", "video/quicktime"},
                                                   {"trailing.", "application/octet-stream"}}) {
        EXPECT_EQ(SyncFileManager::getMimeTypeFromFilename(c.name), zyl::String(c.mime)) << c.name;
    }
    Media m;
    // Fixed values pin the algorithm and its lower-case hex form. Elsewhere both sides of a
    // comparison use the same function and could not show a change in it.
    EXPECT_EQ(m.checksumOf(""),
              zyl::String("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(SyncFileManager::emptyChecksum(), m.checksumOf(""));
    EXPECT_EQ(m.checksumOf("abc"),
              zyl::String("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // An unreadable file gives an empty string, which differs from the checksum of empty content.
    EXPECT_TRUE(SyncFileManager::calculateChecksum((m.dir / "missing").string().c_str()).empty());

    EXPECT_EQ(SyncFileManager::encodeBase64(bytesOf("abc")), zyl::String("YWJj"));
    // A single zero byte must survive both ways, so the data cannot be treated as a
    // zero-terminated string.
    EXPECT_EQ(SyncFileManager::encodeBase64({0}), zyl::String("AA=="));
    EXPECT_EQ(SyncFileManager::decodeBase64("AA=="), std::vector<uint8_t>{0});
    EXPECT_TRUE(SyncFileManager::encodeBase64({}).empty());
    EXPECT_TRUE(SyncFileManager::decodeBase64("A*==").empty());
}

TEST(SyncFileManager, ListsRegularFilesAndReadsInChunks) {
    Media m;
    EXPECT_TRUE(m.files.getFilesForSync().empty()) << "absent directory";
    SyncFileManager unset;
    EXPECT_TRUE(unset.getFilesForSync().empty());

    m.put("empty.bin", "");
    m.put("exact.bin", pattern(65536));
    m.put("over.bin", pattern(65537));
    fs::create_directories(m.path("subdir"));
    m.put("subdir/inner.png", "x");
    std::vector<SyncFileInfo> listed = m.files.getFilesForSync();
    // The listing promises no order. Sorting by name lines it up with the cases below, which are
    // written in alphabetical order.
    std::sort(listed.begin(), listed.end(),
              [](auto const& a, auto const& b) { return a.fileName < b.fileName; });
    ASSERT_EQ(listed.size(), 3u) << "subdirectories are not listed";

    struct ReadCase {
        char const* name;
        std::vector<size_t> chunks;  // sizes of the reads until the end
    };
    // The sizes sit at the edges of the 65536-byte chunk: nothing to read, exactly one read, and a
    // second read of one byte.
    const std::vector<ReadCase> cases = {{"empty.bin", {}}, {"exact.bin", {65536}}, {"over.bin", {65536, 1}}};
    for (size_t i = 0; i < cases.size(); ++i) {
        SyncFileInfo const& file = listed[i];
        ASSERT_EQ(file.fileName, zyl::String(cases[i].name));
        EXPECT_EQ(file.checksum, SyncFileManager::calculateChecksum(file.path));
        EXPECT_EQ(file.size, fs::file_size(m.path(cases[i].name)));
        ASSERT_TRUE(m.files.openFileForReading(file.path));
        std::string content;
        for (size_t expected : cases[i].chunks) {
            // The end must show without an extra empty read: the empty file is at its end right
            // after opening, exact.bin after its first chunk.
            EXPECT_FALSE(m.files.isEOF()) << file.fileName;
            const std::vector<uint8_t> chunk = m.files.readChunk(SyncFileManager::CHUNK_BYTES);
            EXPECT_EQ(chunk.size(), expected) << file.fileName;
            content.append(chunk.begin(), chunk.end());
        }
        EXPECT_TRUE(m.files.isEOF()) << file.fileName << " ends right after its last chunk";
        EXPECT_EQ(content, testdir::readFile(m.path(cases[i].name)));
        m.files.closeReadFile();
    }
    EXPECT_FALSE(m.files.openFileForReading((m.dir / "missing").string().c_str()));
}

TEST(SyncFileManager, ReceivedFileReplacesOnlyWithTheAnnouncedChecksum) {
    Media m;
    m.put("clip.mp4", "old content");
    // Each round replaces the file left by the one before, so the 65537-byte version is in place
    // for the tampering below.
    for (size_t size : {size_t{0}, size_t{65536}, size_t{65537}}) {
        const std::string content = pattern(size);
        ASSERT_TRUE(m.receive("clip.mp4", content, m.checksumOf(content))) << size;
        EXPECT_EQ(testdir::readFile(m.path("clip.mp4")), content) << size;
    }

    // One changed byte: the running hash no longer matches, the file in place stays.
    const std::string current = testdir::readFile(m.path("clip.mp4"));
    std::string tampered = current;
    // The length stays the same, so only the checksum can tell the two contents apart.
    tampered[100] ^= 1;
    EXPECT_FALSE(m.receive("clip.mp4", tampered, m.checksumOf(current)));
    EXPECT_EQ(testdir::readFile(m.path("clip.mp4")), current);
    EXPECT_TRUE(m.staged().empty()) << "no temporary file stays";

    // A checksum is required, and the content must not outgrow its announced size.
    for (zyl::String const& checksum :
         {zyl::String(""), zyl::String("abc"), zyl::String(std::string(64, 'g').c_str()),
          zyl::String(std::string(64, 'A').c_str())}) {
        // Refused before a byte is written: no checksum, one too short, 64 characters that are not
        // hex, and 64 hex digits in upper case.
        EXPECT_FALSE(m.files.startFileWrite("new.bin", checksum, 1)) << checksum;
    }
    // One byte is announced under the checksum of two. The two-byte chunk is refused but the write
    // stays open, so "a" still fits; finalizing then fails on the checksum and ends the write.
    ASSERT_TRUE(m.files.startFileWrite("new.bin", m.checksumOf("ab"), 1));
    EXPECT_FALSE(m.files.writeChunk(bytesOf("ab")));
    EXPECT_TRUE(m.files.writeChunk(bytesOf("a")));
    EXPECT_FALSE(m.files.finalizeFile()) << "short of the announced checksum";
    EXPECT_FALSE(fs::exists(m.path("new.bin")));
    EXPECT_FALSE(m.files.writeChunk(bytesOf("a"))) << "no write in progress";
    EXPECT_FALSE(m.files.finalizeFile());
}

TEST(SyncFileManager, RefusesNamesCapsAndUnsafeStaging) {
    Media m;
    const zyl::String sum = SyncFileManager::emptyChecksum();
    for (char const* name : {"", ".", "..", "../escape.png", "a/b.png", "/etc/passwd", ".sync-staging"}) {
        EXPECT_FALSE(m.files.startFileWrite(name, sum, 0)) << name;
    }
    // One character more than the 255 bytes that common file systems allow for a name.
    EXPECT_FALSE(m.files.startFileWrite(std::string(256, 'n').c_str(), sum, 0));
    EXPECT_FALSE(fs::exists(m.dir.path() / "escape.png"));
    EXPECT_FALSE(fs::exists(m.path(""))) << "a refused name touches nothing";

    SyncFileManager::Limits limits;
    limits.maxFileBytes = 1000;
    m.files.setLimits(limits);
    EXPECT_FALSE(m.files.startFileWrite("big.bin", sum, 1001));
    // The cap is raised above the announced size, 2^60 against 2^59, so that only the free space
    // is left to refuse it.
    limits.maxFileBytes = 1ull << 60;
    m.files.setLimits(limits);
    EXPECT_FALSE(m.files.startFileWrite("huge.bin", sum, 1ull << 59)) << "more than the free space";
    // A leading dot alone is no reason to refuse. This write also creates the staging folder
    // examined next.
    ASSERT_TRUE(m.files.startFileWrite(".hidden", sum, 0));
    EXPECT_TRUE(m.files.finalizeFile());

    // The staging folder is private, and one that was swapped for a link is not used.
    struct stat info {};
    ASSERT_EQ(::lstat((m.path(SyncFileManager::STAGING_FOLDER)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    fs::remove_all(m.path(SyncFileManager::STAGING_FOLDER));
    fs::create_directories(m.dir / "elsewhere");
    // Staging through this link would put files outside the media folder.
    fs::create_directory_symlink(m.dir / "elsewhere", m.path(SyncFileManager::STAGING_FOLDER));
    EXPECT_FALSE(m.files.startFileWrite("clip.mp4", sum, 0));
    EXPECT_TRUE(fs::is_empty(m.dir / "elsewhere"));
}

TEST(SyncFileManager, AbandonedWritesLeaveNoTemporaryFile) {
    Media m;
    const std::string content = pattern(10);
    {
        SyncFileManager files;
        files.setMediaDirectory((m.dir.path() / "media").string().c_str());
        ASSERT_TRUE(files.startFileWrite("a.bin", m.checksumOf(content), content.size()));
        ASSERT_TRUE(files.writeChunk(bytesOf(content.substr(0, 5))));
        EXPECT_EQ(m.staged().size(), 1u);
        // A second start abandons the first write.
        ASSERT_TRUE(files.startFileWrite("b.bin", m.checksumOf(content), content.size()));
        // Still one and not two: the file of a.bin went when b.bin started.
        EXPECT_EQ(m.staged().size(), 1u);
    }
    EXPECT_TRUE(m.staged().empty()) << "the destructor aborts the open write";
    // A left-over of an earlier run is cleared when the folder is first used.
    testdir::writeFile(m.path(SyncFileManager::STAGING_FOLDER) / "0011223344556677.part", "stale");
    // The first write of this manager, and so its first use of the folder; both the stale file and
    // its own must be gone afterwards.
    ASSERT_TRUE(m.receive("c.bin", content, m.checksumOf(content)));
    EXPECT_TRUE(m.staged().empty());
    EXPECT_FALSE(fs::exists(m.path("a.bin")));
}
