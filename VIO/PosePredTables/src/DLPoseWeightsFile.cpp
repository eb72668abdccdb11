/*
 * Writes, reads and checks the text form of the network weights. One ordered table list, holding
 * names, shapes and pointers into the weights struct, drives all three, so the file order and the
 * names in messages cannot drift apart. The writer checks the ranges before it produces text; the
 * reader splits the text into words with their line numbers, walks the same list and demands each
 * name, shape and value in turn. Failures are reported by returning false with a message in the
 * caller's error string. Two plain helpers load and store whole files.
 */
#include "VIO/DLPoseWeightsFile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace VIO {

namespace {

constexpr int kCh = DLPoseNetWeights::kChannels;
constexpr int kIn = DLPoseNetWeights::kInputs;
constexpr int kLayers = DLPoseNetWeights::kLayers;
// Both limits are exclusive. A weight of 1 times 2^31 is 2147483648, one more than int32_t holds;
// a bias of 511 times 2^22 is 2143289344, which still fits.
constexpr float kWeightLimit = 1.0f;
constexpr float kBiasLimit = 511.0f;
constexpr const char* kFormatLine = "DLPosePredictionWeights 1";
// Written above the format line of every file; not part of the caller's comment.
constexpr const char* kFormatComment[] = {
    "# Format (VIO/PosePredTables/include/VIO/DLPoseWeightsFile.h): every table as a line",
    "# \"name rows cols\" and its values row-major, one row per output channel; then \"end\".",
};

// The match is on the whole line, so the parser can drop these lines from the caller's comment;
// otherwise each read and rewrite would add another copy.
bool isFormatComment(const std::string& line) {
    for (const char* c : kFormatComment)
        if (line == c) return true;
    return false;
}

std::string formatFloat(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", double(v));
    return buf;
}

// The comparison is false for NaN and for infinities, so non-finite values are refused here
// without a test of their own.
bool inRange(float v, bool bias) { return std::fabs(v) < (bias ? kBiasLimit : kWeightLimit); }

std::string rangeMessage(const std::string& name, int i, const std::string& shown, bool bias) {
    const std::string limit = formatFloat(bias ? kBiasLimit : kWeightLimit);
    return name + "[" + std::to_string(i) + "] = " + shown + " is not inside (-" + limit + ", " + limit + ")";
}

struct Token {
    std::string text;
    int line;
};

// Templated on constness so that the mutable and the const list share one definition. The order
// here is the order in the file, and changing it makes existing files unreadable. The entries
// point into w, which has to outlive the list.
template <class W, class F>
std::vector<DLPoseTable<F>> tableList(W& w) {
    std::vector<DLPoseTable<F>> list = {
        {"convWeiW1", w.convWeiW1, kCh, kIn, false},
        {"convWeiW2", w.convWeiW2, kCh, kIn, false},
        {"convBia", w.convBia, kCh, 1, true},
    };
    for (int k = 0; k < kLayers; ++k) {
        auto& L = w.layer[k];
        // Names count layers from 1, the array from 0: layer[2] is "layer3...".
        const std::string p = "layer" + std::to_string(k + 1);
        list.push_back({p + "Conv2WeighW1", L.conv2WeighW1, kCh, kCh, false});
        list.push_back({p + "Conv2WeighW2", L.conv2WeighW2, kCh, kCh, false});
        list.push_back({p + "Conv2Bia", L.conv2Bia, kCh, 1, true});
        list.push_back({p + "Conv1Weigh", L.conv1Weigh, kCh, kCh, false});
        list.push_back({p + "Conv1Bia", L.conv1Bia, kCh, 1, true});
    }
    return list;
}

} // namespace

std::vector<DLPoseTable<float>> dlPoseTableList(DLPoseNetWeights& w) {
    return tableList<DLPoseNetWeights, float>(w);
}

std::vector<DLPoseTable<const float>> dlPoseTableList(const DLPoseNetWeights& w) {
    return tableList<const DLPoseNetWeights, const float>(w);
}

// Stops at the first bad value in file order and names it; error is left alone on success.
bool checkDLPoseWeights(const DLPoseNetWeights& w, std::string& error) {
    for (const auto& t : dlPoseTableList(w)) {
        for (int i = 0; i < t.rows * t.cols; ++i) {
            if (!inRange(t.values[i], t.bias)) {
                error = rangeMessage(t.name, i, formatFloat(t.values[i]), t.bias);
                return false;
            }
        }
    }
    return true;
}

bool formatDLPoseWeights(const DLPoseNetWeights& w, const std::string& comment, std::string& text,
                         std::string& error) {
    if (!checkDLPoseWeights(w, error)) return false;
    std::ostringstream os;
    std::istringstream lines(comment);
    // An empty line is written as a bare "#", which the parser turns back into an empty line.
    for (std::string line; std::getline(lines, line);) os << "#" << (line.empty() ? "" : " ") << line << "\n";
    for (const char* c : kFormatComment) os << c << "\n";
    os << kFormatLine << "\n";
    for (const auto& t : dlPoseTableList(w)) {
        os << t.name << " " << t.rows << " " << t.cols << "\n";
        const int n = t.rows * t.cols;
        // Biases go eight to a line and narrow matrices one row to a line; a row of more than 12
        // is halved, so 24 columns take two lines of 12.
        const int perLine = t.cols == 1 ? 8 : t.cols > 12 ? t.cols / 2 : t.cols;
        // The break after the last value puts the next table's head on a line of its own, whatever
        // perLine is.
        for (int i = 0; i < n; ++i) os << formatFloat(t.values[i]) << ((i + 1) % perLine == 0 || i + 1 == n ? "\n" : " ");
    }
    os << "end\n";
    text = os.str();
    return true;
}

// Values go straight into w as they are read, so a refusal partway leaves w partly overwritten;
// use w only when this returns true.
bool parseDLPoseWeights(const std::string& text, DLPoseNetWeights& w, std::string& comment, std::string& error) {
    comment.clear();
    std::vector<Token> tokens;
    bool seenData = false;
    int lineNo = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ++lineNo;
        // Files with CRLF line ends would otherwise carry a stray '\r' into the comment.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '#') {
            // Only comment lines ahead of the first data word are returned. Just one space after
            // '#' is removed, so "#   indented" keeps its other two and indentation survives a
            // round trip.
            if (!seenData && !isFormatComment(line)) comment += line.substr(line.size() > 1 && line[1] == ' ' ? 2 : 1) + "\n";
            continue;
        }
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            // From here on line breaks count only for messages; values may be wrapped in any way.
            tokens.push_back({word, lineNo});
            seenData = true;
        }
    }
    size_t at = 0;
    // Past the last word there is no token to ask, so the message gives the number of the last
    // line read.
    auto where = [&](size_t i) {
        return "line " + std::to_string(i < tokens.size() ? tokens[i].line : lineNo) + ": ";
    };
    // Moves on only when the word matches; on a mismatch at stays put, so the message points to
    // the offending word.
    auto expectWord = [&](const std::string& word, const std::string& what) {
        if (at < tokens.size() && tokens[at].text == word) {
            ++at;
            return true;
        }
        error = where(at) + (at < tokens.size() ? "expected " + what + " \"" + word + "\", found \"" +
                                                     tokens[at].text + "\""
                                                : "file ends where " + what + " \"" + word + "\" was expected");
        return false;
    };

    if (!expectWord("DLPosePredictionWeights", "the format line") || !expectWord("1", "format version")) return false;
    for (const auto& t : dlPoseTableList(w)) {
        // The shape has to equal the built-in one; it is a check on the file and never resizes a
        // table.
        if (!expectWord(t.name, "table") || !expectWord(std::to_string(t.rows), t.name + " rows") ||
            !expectWord(std::to_string(t.cols), t.name + " columns"))
            return false;
        const int n = t.rows * t.cols;
        for (int i = 0; i < n; ++i, ++at) {
            if (at >= tokens.size()) {
                error = where(at) + "file ends inside " + t.name + " after " + std::to_string(i) + " of " +
                        std::to_string(n) + " values";
                return false;
            }
            const char* s = tokens[at].text.c_str();
            char* end = nullptr;
            const float v = std::strtof(s, &end);
            // An end pointer short of the terminator rejects text such as "0.1x", where strtof
            // stops at the x. A number too large for a float comes back as infinity and is refused
            // here too.
            if (end == s || *end != '\0' || !std::isfinite(v)) {
                error = where(at) + t.name + "[" + std::to_string(i) + "]: \"" + tokens[at].text +
                        "\" is not a finite number";
                return false;
            }
            if (!inRange(v, t.bias)) {
                // Shows the word as it stands in the file, not the float it was rounded to.
                error = where(at) + rangeMessage(t.name, i, tokens[at].text, t.bias);
                return false;
            }
            t.values[i] = v;
        }
    }
    if (!expectWord("end", "the closing line")) return false;
    // Anything but comments and white space after "end" is an error, so two files joined together
    // do not pass as one.
    if (at != tokens.size()) {
        error = where(at) + "unexpected \"" + tokens[at].text + "\" after \"end\"";
        return false;
    }
    return true;
}

// Binary mode keeps the bytes as they are; line ends are dealt with by the parser.
bool readTextFile(const std::string& path, std::string& text, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    text.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error, so the stream has to be asked,
    // and before fclose ends its life.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = "reading " + path + " failed";
        return false;
    }
    return true;
}

bool writeTextFile(const std::string& path, const std::string& text, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only in fclose, so its result counts as well. It stands
    // first in the condition so that the file is closed even after a short write.
    if (std::fclose(f) != 0 || !ok) {
        error = "writing " + path + " failed";
        // A partly written file must not be taken for a complete one.
        std::remove(path.c_str());
        return false;
    }
    return true;
}

} // namespace VIO
