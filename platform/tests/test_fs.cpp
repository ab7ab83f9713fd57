#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "zyl/fs.h"

namespace {

namespace sfs = std::filesystem;
using zyl::filesystem::FileInfo;

TEST(RootPrefix, PlacesAbsolutePathsUnderThePrefix) {
    const struct {
        const char* prefix;
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/data/logs", "/data/logs"},
        {"/tmp/root", "/data/logs", "/tmp/root/data/logs"},
        {"/tmp/root/", "/etc/kesl/x.json", "/tmp/root/etc/kesl/x.json"},
        {"/tmp/root", "relative/file", "relative/file"},
        {"", "/proc/cpuinfo", "/proc/cpuinfo"},
    };
    for (const auto& c : cases) {
        zyl::fs::setRootPrefix(c.prefix);
        EXPECT_EQ(zyl::fs::rootPath(c.in), sfs::path(c.out)) << c.prefix << " + " << c.in;
    }
    zyl::fs::setRootPrefix("/");
    EXPECT_EQ(zyl::fs::rootPrefix(), sfs::path("/"));
}

// a.txt (3 bytes), sub/b.txt (5 bytes), sub/deeper/c.txt (1 byte), link -> sub (symlink to a dir),
// dangling -> nowhere
class Listing : public testing::Test {
protected:
    void SetUp() override {
        sfs::create_directories(dir / "sub" / "deeper");
        testdir::writeFile(dir / "a.txt", "abc");
        testdir::writeFile(dir / "sub" / "b.txt", "bbbbb");
        testdir::writeFile(dir / "sub" / "deeper" / "c.txt", "c");
        sfs::create_directory_symlink(dir / "sub", dir / "link");
        sfs::create_symlink(dir / "nowhere", dir / "dangling");
    }

    // relative path -> (size, depth, isDir)
    std::map<std::string, std::tuple<uint64_t, int, bool>> byName(const std::vector<FileInfo>& list) {
        std::map<std::string, std::tuple<uint64_t, int, bool>> m;
        for (const auto& f : list) m[f.path.lexically_relative(dir.path()).string()] = {f.size, f.depth, f.isDir};
        return m;
    }

    testdir::ScratchDir dir;
};

TEST_F(Listing, FlatListingShowsDirectChildren) {
    std::vector<FileInfo> out;
    ASSERT_TRUE(zyl::filesystem::listFiles(dir.path(), false, 0, out));
    using T = std::tuple<uint64_t, int, bool>;
    const std::map<std::string, T> expected = {
        {"a.txt", T{3, 0, false}}, {"sub", T{0, 0, true}}, {"link", T{0, 0, true}}, {"dangling", T{0, 0, false}}};
    EXPECT_EQ(byName(out), expected);
    EXPECT_EQ(out[0].path.parent_path(), dir.path());
}

TEST_F(Listing, RecursiveListingHonoursDepthAndDoesNotFollowDirectoryLinks) {
    std::vector<FileInfo> flat;
    std::vector<FileInfo> depth0;
    ASSERT_TRUE(zyl::filesystem::listFiles(dir.path(), false, 0, flat));
    ASSERT_TRUE(zyl::filesystem::listFiles(dir.path(), true, 0, depth0));
    EXPECT_EQ(byName(depth0), byName(flat));

    std::vector<FileInfo> all;
    ASSERT_TRUE(zyl::filesystem::listFiles(dir.path(), true, 10, all));
    const auto m = byName(all);
    EXPECT_EQ(m.size(), 7u);
    EXPECT_EQ(m.at("sub/b.txt"), std::make_tuple(uint64_t{5}, 1, false));
    EXPECT_EQ(m.at("sub/deeper/c.txt"), std::make_tuple(uint64_t{1}, 2, false));
    EXPECT_EQ(m.count("link/b.txt"), 0u);

    // A directory comes before its contents.
    auto pos = [&](const std::string& rel) {
        return std::find_if(all.begin(), all.end(), [&](const FileInfo& f) { return f.path == dir / rel; }) -
               all.begin();
    };
    EXPECT_LT(pos("sub"), pos("sub/deeper"));
    EXPECT_LT(pos("sub/deeper"), pos("sub/deeper/c.txt"));
}

TEST_F(Listing, FilesMissingPathsAndEmptyFolders) {
    std::vector<FileInfo> out(1);  // not emptied first
    testlog::LogCapture capture;
    EXPECT_FALSE(zyl::filesystem::listFiles(dir / "missing", true, 3, out));
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "Directory does not exist: "));
    EXPECT_EQ(out.size(), 1u);

    EXPECT_FALSE(zyl::filesystem::listFiles(dir / "a.txt", false, 0, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].path, dir / "a.txt");
    EXPECT_EQ(out[1].size, 3u);
    EXPECT_EQ(out[1].depth, 0);
    EXPECT_FALSE(out[1].isDir);

    sfs::create_directory(dir / "empty");
    EXPECT_TRUE(zyl::filesystem::listFiles(dir / "empty", true, 5, out));
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(Listing, RealPathResolvesOrLeavesOutputAlone) {
    sfs::path out;
    ASSERT_TRUE(zyl::filesystem::realPath(dir / "link" / ".." / "link" / "b.txt", out));
    EXPECT_EQ(out, sfs::canonical(dir / "sub" / "b.txt"));
    ASSERT_TRUE(zyl::filesystem::realPath("/", out));
    EXPECT_EQ(out, sfs::path("/"));

    testlog::LogCapture capture;
    out = "unchanged";
    EXPECT_FALSE(zyl::filesystem::realPath(dir / "missing" / "x", out));
    EXPECT_EQ(out, sfs::path("unchanged"));
    EXPECT_TRUE(capture.contains(spdlog::level::err, "Failed to resolve path: "));
}

TEST(CurrentDirectory, MatchesTheProcessWorkingDirectory) {
    EXPECT_EQ(zyl::filesystem::getCurrentDirectory(), sfs::current_path());
}

}  // namespace
