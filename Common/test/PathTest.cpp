/*
 * The tests treat Path as a plain text and check how it is joined, split, shortened and compared.
 * Both slash and backslash count as separators when a path is split, but none is added when parts
 * are joined. Comparison looks at the exact characters, and null texts are reported through the
 * log, which LogCapture reads.
 */
#include "AR/Common/Path.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using AR::Common::Path;
using AR::Common::Testing::LogCapture;

TEST(Path, CombiningIsPlainConcatenation) {
    // No separator is put in, so the caller has to supply it.
    EXPECT_EQ(Path(Path("out"), "file.txt").getString(), "outfile.txt");
    EXPECT_EQ(Path(Path("out/"), std::string("file.txt")).getString(), "out/file.txt");
    EXPECT_EQ(Path(Path("a\\"), Path("b")).getString(), "a\\b");
    Path p("x");
    p.append("/y");
    p.append(std::string(".z"));
    EXPECT_STREQ(p.c_str(), "x/y.z");
    EXPECT_EQ(p.length(), 5u);
}

TEST(Path, TakingApart) {
    // A kept folder ends in a forward slash even where the path had a backslash: "c:\x\y" gives
    // "c:\x/". A separator at the very start does not split, so "/file" is all file name. The
    // extension is whatever follows the last dot of the whole path, so "dir.d/file" gives
    // "d/file".
    struct Case {
        const char* path;
        const char* folderWith;
        const char* folderWithout;
        const char* fileName;
        const char* extension;
        const char* stem;
    } cases[] = {
        {"a/b\\c.txt", "a/b/", "a/b", "c.txt", "txt", "c"},
        {"/file", "", "", "/file", "", "/file"},
        {"name", "", "", "name", "", "name"},
        {"dir.d/file", "dir.d/", "dir.d", "file", "d/file", "file"},
        {"a/b.tar.gz", "a/", "a", "b.tar.gz", "gz", "b.tar"},
        {"a/b/", "a/b/", "a/b", "", "", ""},
        {"c:\\x\\y", "c:\\x/", "c:\\x", "y", "", "y"},
        {"", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        const Path p(c.path);
        EXPECT_EQ(p.getFolder(true), c.folderWith) << c.path;
        EXPECT_EQ(p.getFolder(false), c.folderWithout) << c.path;
        EXPECT_EQ(p.getFileName(), c.fileName) << c.path;
        EXPECT_EQ(p.getExtension(), c.extension) << c.path;
        EXPECT_EQ(p.getFileNameWithoutExtension(), c.stem) << c.path;
    }
}

TEST(Path, RemovingParts) {
    struct Case {
        const char* path;
        // Tells whether the dot or separator at the cut stays: "a/b.tar.gz" becomes "a/b.tar." or
        // "a/b.tar". Without a separator, removing the last part leaves an empty path.
        bool keep;
        const char* withoutExtension;
        const char* withoutLast;
    } cases[] = {
        {"a/b.tar.gz", true, "a/b.tar.", "a/"},
        {"a/b.tar.gz", false, "a/b.tar", "a"},
        {"/file", false, "/file", ""},
        {"name", true, "name", ""},
        {"x\\y/z", true, "x\\y/z", "x\\y/"},
    };
    for (const Case& c : cases) {
        Path e(c.path);
        e.removeExtension(c.keep);
        EXPECT_EQ(e.getString(), c.withoutExtension) << c.path;
        // A fresh copy is needed because both calls change the path in place.
        Path l(c.path);
        l.removeLast(c.keep);
        EXPECT_EQ(l.getString(), c.withoutLast) << c.path;
    }
}

TEST(Path, EqualityIsExact) {
    EXPECT_TRUE(Path("a/b") == Path(std::string("a/b")));
    EXPECT_FALSE(Path("a/b") == Path("A/b"));
    EXPECT_FALSE(Path("a/b") == Path("a\\b"));
    EXPECT_TRUE(Path("a/b") != Path("a/b/"));
}

TEST(Path, NullTextsAreReported) {
    LogCapture capture;
    // The cast picks the character-pointer overload. A null here gives an empty path, whereas
    // set() with null below keeps the old text.
    const Path empty(static_cast<const char*>(nullptr));
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_TRUE(capture.contains("AR_ASSERT nPath "));
    Path kept("kept");
    kept.set(static_cast<const char*>(nullptr));
    EXPECT_EQ(kept.getString(), "kept");
    EXPECT_TRUE(capture.contains("AR_ASSERT nPath != nullptr"));
    EXPECT_TRUE(capture.contains("AR ERROR: Trying to set Path to null string."));
    kept.set("new");
    EXPECT_EQ(kept.getString(), "new");
    kept.set(std::string("other"));
    EXPECT_EQ(kept.getString(), "other");
}

} // namespace
