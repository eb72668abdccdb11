// The generator program as the build runs it: the committed weights give the tables'
// source, and a bad file fails with a clear message and leaves no output behind.
#include "VIO/DLPoseTablesSource.h"
#include "VIO/DLPoseWeightsFile.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace VIO {
namespace {

using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;

// A status of -1 means that the program could not be started or did not exit by itself.
struct GeneratorRun {
    int status;
    std::string output; // stdout and stderr
};

GeneratorRun runGenerator(const std::string& in, const std::string& out) {
    // The single quotes keep paths with spaces in one piece, so a path must not contain a single
    // quote. The redirection brings error messages into the same pipe.
    const std::string command = std::string("'") + POSEPRED_TABLEGEN + "' '" + in + "' '" + out + "' 2>&1";
    GeneratorRun r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // Called after the output has been read to its end, so the program is not cut off while still
    // writing.
    const int st = pclose(p);
    // The exit code is defined only after a normal exit; an end by signal is reported as -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// True for whatever stat can find, directories included.
bool exists(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0;
}

TEST(PosePredTableGen, TheCommittedWeightsGiveTheirTables) {
    TempDir dir;
    const std::string out = dir.file("tables.cpp");
    const GeneratorRun r = runGenerator(POSEPRED_WEIGHTS, out);
    ASSERT_EQ(r.status, 0) << r.output;
    // A successful run has to be silent.
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(exists(out + ".tmp"));

    // The source holds the file's values: the same text as from the parsed weights.
    std::string text, comment, error, expected;
    auto w = std::make_unique<DLPoseNetWeights>();
    ASSERT_TRUE(readTextFile(POSEPRED_WEIGHTS, text, error)) << error;
    ASSERT_TRUE(parseDLPoseWeights(text, *w, comment, error)) << error;
    const std::string source = readFile(out);
    // The header text is arbitrary here, because it is cut off before the comparison.
    ASSERT_TRUE(dlPoseTablesSource(*w, "x", expected, error)) << error;
    // The tables start at the include line; what comes before is the header, which differs between
    // the two texts.
    const std::string body = expected.substr(expected.find("#include"));
    // The generated file has to be longer by its own header. The assertion also keeps the
    // subtraction below from wrapping around.
    ASSERT_GT(source.size(), body.size());
    EXPECT_EQ(source.substr(source.size() - body.size()), body);
    EXPECT_EQ(source.rfind("// Built-in tables of the pose predictor. Generated at build time", 0), 0u);
}

TEST(PosePredTableGen, BadFilesFailWithAMessageAndNoOutput) {
    const std::string good = readFile(POSEPRED_WEIGHTS);
    ASSERT_FALSE(good.empty());
    // The first value of layer 3's delayed-input weights, whatever its text.
    const size_t head = good.find("\nlayer3Conv2WeighW1 24 24\n");
    ASSERT_NE(head, std::string::npos);
    const size_t first = head + std::string("\nlayer3Conv2WeighW1 24 24\n").size();
    // A value ends at a space or a newline, so it can be replaced without knowing its length.
    const size_t firstEnd = good.find_first_of(" \n", first);
    auto withFirst = [&](const std::string& v) { return good.substr(0, first) + v + good.substr(firstEnd); };
    // The newlines ahead of the value, plus one, as the parser counts lines from 1.
    const int line = int(std::count(good.begin(), good.begin() + long(first), '\n')) + 1;
    const std::string at = "line " + std::to_string(line) + ": ";
    // Each text is the good file with one defect. The last two cases end too early, so their
    // messages are given without a line number; the loop still demands the line prefix.
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"weight of one", withFirst("1"), at + "layer3Conv2WeighW1[0] = 1 is not inside (-1, 1)"},
        {"weight below minus one", withFirst("-1.25"), at + "layer3Conv2WeighW1[0] = -1.25 is not inside (-1, 1)"},
        {"malformed value", withFirst("0.1.2"), at + "layer3Conv2WeighW1[0]: \"0.1.2\" is not a finite number"},
        {"truncated", good.substr(0, first), "file ends inside layer3Conv2WeighW1 after 0 of 576 values"},
        {"no end line", good.substr(0, good.rfind("end")), "file ends where the closing line \"end\" was expected"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory: the input is overwritten each time, while the output must
        // never appear, as a leftover would also fail the following cases.
        const std::string in = dir.file("weights.txt"), out = dir.file("tables.cpp");
        FILE* f = std::fopen(in.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.text.data(), 1, c.text.size(), f);
        std::fclose(f);
        const GeneratorRun r = runGenerator(in, out);
        EXPECT_EQ(r.status, 1);
        // One line: the file, "error:", the line number and the reason.
        EXPECT_EQ(r.output.rfind(in + ": error: line ", 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // The first newline has to be the last character, which means exactly one complete line.
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
        EXPECT_FALSE(exists(out));
        EXPECT_FALSE(exists(out + ".tmp"));
    }
    // This input was never created, so a file that cannot be opened has to give the same exit code
    // as a bad one.
    EXPECT_EQ(runGenerator(dir.file("missing.txt"), dir.file("tables.cpp")).status, 1);
}

} // namespace
} // namespace VIO
