/*
 * Runs the file layer against the real file system: reading and writing, files served from memory,
 * directories, copying, and the creation of the shared FileSystem instance by several threads. The
 * fixture gives each of its tests a fresh directory under /tmp and removes it afterwards. Files
 * that openFileForReading and openFileForWriting return belong to the caller, who hands them to
 * InFile::destroy or OutFile::destroy. The instance outlives a single test, so a memory file
 * registered in a test has to be unregistered before it goes out of scope.
 */
#include "AR/Common/FileSystem.h"

#include "AR/Common/File.h"
#include "AR/Common/MemoryInFile.h"
#include "AR/Common/Path.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using AR::Common::FileSystem;
using AR::Common::InFile;
using AR::Common::MemoryBlock;
using AR::Common::MemoryInFile;
using AR::Common::OutFile;
using AR::Common::Path;
using AR::Common::Testing::LogCapture;

class FileSystemTest : public ::testing::Test {
protected:
    // mkdtemp puts the final name into the array in place. If it fails, root stays empty; the test
    // body is then skipped, but TearDown still runs.
    void SetUp() override {
        char pattern[] = "/tmp/arfs_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        // Only what the test made lives under root.
        const std::string command = "rm -rf '" + root + "'";
        // Must come before the command is run: with an empty root there is no directory of this
        // test to delete.
        ASSERT_FALSE(root.empty());
        EXPECT_EQ(system(command.c_str()), 0);
    }
    // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of
    // its statement, so the file can be opened as soon as the path is returned.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = root + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Reads once from the current position. The string is sized for the whole file and then cut to
    // the count that came, so a short read doesn't leave zeros at the end.
    static std::string readAll(InFile& file) {
        std::string out(file.getSize(), '\0');
        out.resize(file.read(&out[0], static_cast<uint32_t>(out.size())));
        return out;
    }
    // i * 7 alone repeats every 256 bytes, which would hide blocks copied twice or out of order.
    // The slow i / 251 term shifts the pattern: byte 0 is 0, while byte 65536 is 261 cut to 8
    // bits, which is 5.
    static std::string bytes(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>(i * 7 + i / 251);
        return s;
    }
    std::string root;
};

TEST_F(FileSystemTest, RawInFileSizeLeavesOutTrailingBytes) {
    const std::string path = write("f.bin", bytes(100));
    // Leaving out 16 of 100 bytes gives 84, and 99 leaves 1. A count that reaches or exceeds the
    // file size is ignored, so 100 and 200 both give the full 100.
    const struct {
        uint32_t leaveOut, size;
    } cases[] = {{0, 100}, {16, 84}, {99, 1}, {100, 100}, {200, 100}};
    for (const auto& c : cases) {
        InFile* file = FileSystem::getInstance().openFileForReading(Path(path), 0, c.leaveOut);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->getSize(), c.size) << c.leaveOut;
        EXPECT_EQ(file->getPosition(), 0u);
        InFile::destroy(file);
    }
}

TEST_F(FileSystemTest, RawInFilePositionsAndClose) {
    const std::string content = bytes(100);
    const std::string path = write("f.bin", content);
    InFile* file = FileSystem::getInstance().openFileForReading(Path(path), 0, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->setPosition(40));
    char b = 0;
    EXPECT_EQ(file->read(&b, 1), 1u);
    EXPECT_EQ(b, content[40]);
    // A position past the end is accepted but held at the size, so 500 becomes 100; the next read
    // returns no bytes and the file reports its end.
    EXPECT_TRUE(file->setPosition(500));
    EXPECT_EQ(file->getPosition(), 100u);
    EXPECT_EQ(file->read(&b, 1), 0u);
    EXPECT_TRUE(file->isEOF());
    EXPECT_EQ(file->getPath(), Path(path));
    EXPECT_TRUE(file->close());
    // A closed file stays a valid object that answers with false, 0 or an empty path, and it still
    // has to be destroyed. Destroying null is allowed.
    EXPECT_FALSE(file->close());
    EXPECT_EQ(file->getSize(), 0u);
    EXPECT_FALSE(file->setPosition(0));
    EXPECT_TRUE(file->getPath().empty());
    InFile::destroy(file);
    InFile::destroy(nullptr);
}

TEST_F(FileSystemTest, RawOutFileWritesAndAppends) {
    const Path path(root + "/out.txt");
    OutFile* out = FileSystem::getInstance().openFileForWriting(path, AR::Common::OS::FILE_MODE_TRUNCATE);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->write(std::string("abc")), 3u);
    EXPECT_GT(out->writeFormated("-%d-", 42), 0);
    // Three bytes of "abc" and four of "-42-". The file is then reopened for appending, so "xy"
    // must follow these seven instead of replacing them.
    EXPECT_EQ(out->getPosition(), 7u);
    OutFile::destroy(out);
    out = FileSystem::getInstance().openFileForWriting(path, AR::Common::OS::FILE_MODE_APPEND);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->write("xy", 2), 2u);
    OutFile::destroy(out);
    InFile* in = FileSystem::getInstance().openFileForReading(path, 0, 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(readAll(*in), "abc-42-xy");
    InFile::destroy(in);
    // Opening for writing makes the file but not its parent directory, so a missing parent gives
    // null.
    EXPECT_EQ(FileSystem::getInstance().openFileForWriting(Path(root + "/missing/x"), 2), nullptr);
}

TEST_F(FileSystemTest, MemoryFileAnswersOnlyWhenNoPlatformFileDoes) {
    const std::string text = "memory contents";
    MemoryBlock::Ptr block = MemoryBlock::create(static_cast<uint32_t>(text.size()), AR::Common::MEMORY_ALIGNMENT_1);
    memcpy(block->getData(), text.data(), text.size());
    // Lives on the stack while the file system is told its address, so each registration has to be
    // undone before the test ends.
    MemoryInFile registered(block);
    FileSystem& fs = FileSystem::getInstance();
    fs.registerMemoryInFile(&registered);
    const Path memoryPath = registered.getPath();
    // Each open gives a separate file object with its own position over the same contents: reading
    // six bytes through a leaves b at 0.
    InFile* a = fs.openFileForReading(memoryPath, 0, 0);
    InFile* b = fs.openFileForReading(memoryPath, 0, 0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, &registered);
    char c[6] = {};
    a->read(c, 6);
    EXPECT_EQ(b->getPosition(), 0u);
    EXPECT_EQ(readAll(*b), text);
    InFile::destroy(a);
    InFile::destroy(b);

    // A platform file of the same path wins.
    MemoryInFile shadow(block);
    const std::string diskPath = write("shadowed.txt", "from disk");
    shadow.init(nullptr);
    fs.registerMemoryInFile(&shadow);
    InFile* disk = fs.openFileForReading(Path(diskPath), 0, 0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(readAll(*disk), "from disk");
    InFile::destroy(disk);

    fs.unregisterMemoryInFile(&shadow);
    // Registrations add up: after the second one, a single unregister still leaves the path open
    // to readers, and only the next one makes it disappear.
    fs.registerMemoryInFile(&registered); // twice now
    fs.unregisterMemoryInFile(&registered);
    InFile* still = fs.openFileForReading(memoryPath, 0, 0);
    EXPECT_NE(still, nullptr);
    InFile::destroy(still);
    fs.unregisterMemoryInFile(&registered);
    EXPECT_EQ(fs.openFileForReading(memoryPath, 0, 0), nullptr);
}

TEST_F(FileSystemTest, DirectoriesRecursiveCreateListAndRemove) {
    const Path deep(root + "/a/b/c");
    ASSERT_TRUE(FileSystem::createDirectory(Path(root + "/a"), false));
    // Without the recursive flag only the last part of a path is made, so a missing parent x makes
    // this fail; the recursive call below makes b and c in one go.
    EXPECT_FALSE(FileSystem::createDirectory(Path(root + "/x/y"), false));
    {
        LogCapture log;
        EXPECT_TRUE(FileSystem::createDirectory(deep, true));
    }
    EXPECT_TRUE(FileSystem::isDirectory(deep));
    struct stat info;
    ASSERT_EQ(stat(deep.c_str(), &info), 0);
    // Looks for permission bits beyond 0750 instead of comparing the whole mode, because the umask
    // of the process may clear some of them.
    EXPECT_EQ(info.st_mode & 0777 & ~0750u, 0u);

    // A plain file next to b and d, which the list of subdirectories must leave out.
    write("a/file.txt", "x");
    ASSERT_TRUE(FileSystem::createDirectory(Path(root + "/a/d"), false));
    auto names = FileSystem::getSubDirectories(Path(root + "/a"));
    std::vector<std::string> got(names.begin(), names.end());
    // The order of directory entries is not fixed, so the names are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"b", "d"}));
    auto withSlash = FileSystem::getSubDirectories(Path(root + "/a/"));
    EXPECT_EQ(withSlash.size(), 2u);

    EXPECT_TRUE(FileSystem::removeEmptyDirectory(deep));
    // Only c was removed; a still holds b, d and the file, so it must be refused and its contents
    // kept.
    EXPECT_FALSE(FileSystem::removeEmptyDirectory(Path(root + "/a")));
    EXPECT_TRUE(FileSystem::doesFileExist(Path(root + "/a/file.txt")));
    EXPECT_TRUE(FileSystem::deleteFile(Path(root + "/a/file.txt")));
    EXPECT_FALSE(FileSystem::doesFileExist(Path(root + "/a/file.txt")));
    EXPECT_FALSE(FileSystem::deleteFile(Path(root + "/a/file.txt")));
    EXPECT_TRUE(FileSystem::getWorkingDirectory().empty());
}

TEST_F(FileSystemTest, DirectoryFailuresLogAndGiveEmpty) {
    const std::string missing = root + "/none";
    const std::string file = write("plain.txt", "x");
    LogCapture log;
    EXPECT_FALSE(FileSystem::isDirectory(Path(missing)));
    EXPECT_TRUE(log.contains("Failed to stat path '" + missing + "'"));
    // Null is not used to signal failure here: a plain file and a missing path both give an empty
    // list, and the log tells why.
    EXPECT_EQ(FileSystem::getSubDirectories(Path(file)).size(), 0u);
    EXPECT_TRUE(log.contains("Path '" + file + "' not a directory"));
    EXPECT_EQ(FileSystem::getSubDirectories(Path(missing)).size(), 0u);
}

TEST_F(FileSystemTest, CopyFileWholeAndPart) {
    const std::string content = bytes(200000);
    const std::string source = write("big.bin", content);
    FileSystem& fs = FileSystem::getInstance();
    // A count of 0 means the whole input. The others lie below, at and just past 64 KiB, and the
    // full 200000 bytes are three times 65536 plus 3392, so both whole and partial blocks are
    // covered.
    const struct {
        uint32_t count;
        size_t expectBytes;
    } cases[] = {{0, 200000}, {1000, 1000}, {65536, 65536}, {70000, 70000}};
    for (const auto& c : cases) {
        InFile* in = fs.openFileForReading(Path(source), 0, 0);
        const Path target(root + "/copy.bin");
        // The same target is used for each count, so it has to be truncated, or the 1000-byte copy
        // would keep the tail of the 200000 bytes before it.
        OutFile* out = fs.openFileForWriting(target, AR::Common::OS::FILE_MODE_TRUNCATE);
        ASSERT_TRUE(in && out);
        EXPECT_TRUE(FileSystem::copyFile(*in, *out, c.count)) << c.count;
        InFile::destroy(in);
        // Closed before the target is opened again, so that the check reads what has reached the
        // file.
        OutFile::destroy(out);
        InFile* check = fs.openFileForReading(target, 0, 0);
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(readAll(*check), content.substr(0, c.expectBytes)) << c.count;
        InFile::destroy(check);
    }
    // Asking for more than the input holds ends with false; what was there is written.
    InFile* in = fs.openFileForReading(Path(source), 0, 0);
    OutFile* out = fs.openFileForWriting(Path(root + "/over.bin"), AR::Common::OS::FILE_MODE_TRUNCATE);
    EXPECT_FALSE(FileSystem::copyFile(*in, *out, 300000));
    InFile::destroy(in);
    OutFile::destroy(out);
    // An empty input with count 0 is done at once.
    InFile* empty = fs.openFileForReading(Path(write("empty.bin", "")), 0, 0);
    out = fs.openFileForWriting(Path(root + "/e.bin"), AR::Common::OS::FILE_MODE_TRUNCATE);
    EXPECT_TRUE(FileSystem::copyFile(*empty, *out, 0));
    InFile::destroy(empty);
    OutFile::destroy(out);
}

// Threads that start together all get the one instance, also after it was destroyed.
TEST(FileSystemInstance, FirstUseFromSeveralThreadsMakesOneInstance) {
    // A race shows up only now and then, so the start is repeated, each round from a destroyed
    // instance.
    for (int round = 0; round < 50; ++round) {
        FileSystem::destroy(&FileSystem::getInstance());
        std::atomic<bool> go{false};
        FileSystem* seen[8] = {};
        std::vector<std::thread> threads;
        // t is captured by value because the loop goes on changing it; the rest is shared by
        // reference. Each thread writes only its own slot of seen, so the slots need no lock.
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // Holds the threads back until all eight have been started, so that their first
                // calls to getInstance fall as close together as possible.
                while (!go.load())
                    std::this_thread::yield();
                seen[t] = &FileSystem::getInstance();
            });
        go = true;
        // After the joins no thread writes to seen any more, so it can be read below.
        for (std::thread& t : threads)
            t.join();
        for (FileSystem* fs : seen)
            ASSERT_EQ(fs, &FileSystem::getInstance()) << "round " << round;
    }
}

} // namespace
