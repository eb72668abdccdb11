/*
 * Collects named numbers and texts, per frame and over the whole run, and writes them to CSV, text
 * and the debug log. The order of calls is init, then initColumns, then for each frame beginFrame,
 * the add calls and endFrame; the destructor writes the totals. Header and value rows walk the
 * same two tables, so registering a column after the first beginFrame would shift the rows against
 * a header already written.
 */
#include "NewRelocator/KPI.h"

#include "AR/Common/Logger.h"

#include <ostream>
#include <sstream>
#include <type_traits>

namespace NewRelocator {

using AR::Common::Logger;

namespace {

// A comma or a quote inside a field would shift every later column of the row.
std::string csvField(const std::string& text) {
    // Text without these characters passes unchanged. Otherwise it is wrapped and inner quotes are
    // doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\n\r") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace

KPI::~KPI() {
    if (!enabled)
        return;
    print("final");
    if (path.empty())
        return;
    if (fFrame.is_open())
        fFrame.close();
    // The path is a prefix, not a file: run gives run_Total.csv here and run_Frames.csv in
    // beginFrame.
    const std::string csv = path.getString() + "_Total.csv";
    std::ofstream total(csv);
    if (!total.is_open()) {
        AR_LOG_ERROR("KPI failed to open file %s", csv.c_str());
    } else {
        writeColumns(total, false);
        writeStats(total, false);
    }
    const std::string txt = path.getString() + "_Total.txt";
    std::ofstream text(txt);
    if (!text.is_open()) {
        AR_LOG_ERROR("KPI failed to open file %s", txt.c_str());
        return;
    }
    // Only the running average is stored, so the total is rebuilt as average times count.
    for (const auto& s : stats)
        text << "KPI [" << name << "] final: average, " << s.second.average << ", count, " << s.second.count
             << ", total, " << s.second.average * float(s.second.count) << ", [" << s.first << "]" << std::endl;
}

// May run once. An empty path is accepted and leaves just the debug log as output.
void KPI::init(const std::string& name_, const AR::Common::Path& path_) {
    AR_ASSERT(!enabled);
    enabled = true;
    name = name_;
    path = path_;
}

// Must run before the add calls, which assert that their key exists. Naming a key again resets it.
void KPI::initColumns(const std::vector<std::string>& statNames, const std::vector<std::string>& stringNames) {
    for (const std::string& key : statNames) {
        AR_LOG_DEBUG("column : %s", key.c_str());
        stats[key] = Stat();
    }
    for (const std::string& key : stringNames) {
        AR_LOG_DEBUG("column-str : %s", key.c_str());
        strings[key].clear();
    }
}

// Running means for the run and for the frame, without keeping the values. An average of 2 over 3
// values plus a new 6 gives (2 * 3 + 6) / 4 = 3.
void KPI::storeValue(Stat& stat, float v) {
    stat.average = (stat.average * float(stat.count) + v) / float(stat.count + 1u);
    stat.count += 1;
    stat.frameAverage = (stat.frameAverage * float(stat.frameCount) + v) / float(stat.frameCount + 1u);
    stat.frameCount += 1;
}

template <typename T>
void KPI::addStat(const std::string& key, T value) {
    if (!enabled)
        return;
    AR_ASSERT(stats.count(key) > 0);
    float v;
    // A bool counts as 1 or 0, so its average is a success rate: three true out of four gives
    // 0.75.
    if constexpr (std::is_same<T, bool>::value)
        v = value ? 1.0f : 0.0f;
    else
        v = static_cast<float>(value);
    storeValue(stats[key], v);
}

// The template body is in this source file, so other files can link just these three types.
// Callers convert a size_t to unsigned or float first.
template void KPI::addStat<unsigned int>(const std::string&, unsigned int);
template void KPI::addStat<float>(const std::string&, float);
template void KPI::addStat<bool>(const std::string&, bool);

// The logarithm of the pose, as six numbers with spaces between them so that they stay in one CSV
// field.
std::string KPI::poseText(const AR::Math::SE3<float>& pose) {
    const AR::Math::Vector<float, 6> xi = AR::Math::SE3<float>::ln(pose);
    std::string text;
    for (int i = 0; i < 6; ++i) {
        if (i)
            text += ' ';
        text += std::to_string(xi[i]);
    }
    return text;
}

void KPI::addString(const std::string& key, const AR::Math::SE3<float>& pose) { addString(key, poseText(pose)); }

// Unlike addStat this does not test enabled, so callers check it before adding to columns that may
// not be registered.
void KPI::addString(const std::string& key, const std::string& value) {
    AR_ASSERT(strings.count(key) > 0);
    strings[key] = value;
}

// Clears the frame values and texts but leaves the run averages alone.
void KPI::beginFrame() {
    if (!enabled)
        return;
    for (auto& s : stats) {
        s.second.frameAverage = 0.0f;
        s.second.frameCount = 0;
    }
    for (auto& s : strings)
        s.second.clear();
    // The file is opened and given its header on the first frame and then stays open for the later
    // rows.
    if (path.empty() || fFrame.is_open())
        return;
    const std::string file = path.getString() + "_Frames.csv";
    fFrame.open(file);
    if (!fFrame.is_open()) {
        AR_LOG_ERROR("KPI::init - failed to create file %s", file.c_str());
        AR_ASSERT(fFrame.is_open());
    }
    writeColumns(fFrame, true);
}

// Writes the row for the frame since beginFrame. The values stay readable until the next
// beginFrame.
void KPI::endFrame(bool printIt) {
    if (!enabled)
        return;
    if (fFrame.is_open())
        writeStats(fFrame, true);
    if (printIt)
        printFrame("");
}

// Clears the run averages too, but keeps the keys, so the columns still match the header.
void KPI::reset() {
    if (!enabled)
        return;
    for (auto& s : stats)
        s.second = Stat();
    for (auto& s : strings)
        s.second.clear();
}

void KPI::print(const std::string& label) const {
    if (Logger::getInstance().getLevel() < Logger::DEBUG)
        return;
    for (const auto& s : stats)
        AR_LOG_DEBUG("KPI [%s] %s: average, %.2f, count, %zu, total, %.2f, [%s]", name.c_str(), label.c_str(),
                     double(s.second.average), size_t(s.second.count),
                     double(s.second.average * float(s.second.count)), s.first.c_str());
}

void KPI::printFrame(const std::string& label) const {
    if (Logger::getInstance().getLevel() < Logger::DEBUG)
        return;
    // Logs the frame's sum, not its average: an average of 2 over 3 values shows as 6, while the
    // CSV row holds 2.
    for (const auto& s : stats)
        AR_LOG_DEBUG("KPI [%s] %s: %.2f, [%s]", name.c_str(), label.c_str(),
                     double(s.second.frameAverage * float(s.second.frameCount)), s.first.c_str());
    for (const auto& s : strings)
        AR_LOG_DEBUG("KPI [%s] %s: %s, [%s]", name.c_str(), label.c_str(), s.second.c_str(), s.first.c_str());
}

namespace {

// Fields joined by "," into one line.
void writeLine(std::ostream& out, const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i)
        out << (i ? "," : "") << fields[i];
    out << std::endl;
}

template <typename T>
std::string number(T v) {
    // Default stream formatting keeps six significant digits: 0.1234567f becomes 0.123457.
    std::ostringstream s;
    s << v;
    return s.str();
}

} // namespace

void KPI::writeColumns(std::ostream& out, bool frame) const {
    std::vector<std::string> fields;
    // In the totals one entry holds two columns: x becomes Count_x,Average_x. The comma separates
    // them, so this entry must not be quoted.
    for (const auto& s : stats)
        fields.push_back(frame ? s.first : "Count_" + s.first + ",Average_" + s.first);
    if (frame)
        for (const auto& s : strings)
            fields.push_back(csvField(s.first));
    writeLine(out, fields);
}

// Has to push its fields in the same order and under the same conditions as writeColumns.
void KPI::writeStats(std::ostream& out, bool frame) const {
    std::vector<std::string> fields;
    for (const auto& s : stats)
        fields.push_back(frame ? number(s.second.frameAverage)
                               : number(s.second.count) + "," + number(s.second.average));
    if (frame)
        for (const auto& s : strings)
            fields.push_back(csvField(s.second));
    writeLine(out, fields);
}

} // namespace NewRelocator
