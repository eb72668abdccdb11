/*
 * Turns filter state, covariance, window poses and matrices into log lines, text files and JSON
 * members. Log lines are mostly built in one shared buffer: open() starts a line, the append calls
 * extend it, and flush() logs and clears it. A negative length marks a line that has failed, and
 * further appends then do nothing. Since the buffer is shared, one line must be finished before
 * another is begun. The serialize methods bypass it and write straight to the caller's FILE, which
 * they leave open.
 */
#include "VIO/DebugHelper.h"

#include "VIO/ResetState.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace VIO {

using AR::Common::Logger;

namespace {

template <class T>
AR::Math::Vector<T, 3> invRodriguesT(const AR::Math::Matrix<T, 3, 3>& R) {
    AR::Math::Matrix<T, 3, 3> E(R * R.T());
    T worst = T(0);
    for (int i = 0; i < 3; ++i) {
        E(i, i) -= T(1);
        for (int j = 0; j < 3; ++j) worst = std::max(worst, T(std::fabs(E(i, j))));
    }
    if (!(worst < T(1e-4)))
        AR::Common::logError("AR::Math::isRotationMatrix(rot)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    // One first-order step back towards an orthogonal matrix, which leaves a second-order error.
    // If R is a rotation scaled by 1 + 1e-5, E is about 2e-5 on the diagonal and the corrected
    // scale is about 1 - 1.5e-10.
    const AR::Math::Matrix<T, 3, 3> corrected(R - (E * R) * T(0.5));
    AR::Math::Vector<T, 3> axis;
    T angle = T(0);
    AR::Math::matrix2AxisAngle(corrected, axis, angle);
    return axis * angle;
}

// JSON has no NaN or infinity.
bool writeNumber(FILE* f, const char* format, double v) {
    // Writing null keeps the element's place, so a triple still has three entries and a matrix
    // nine.
    if (!std::isfinite(v)) return std::fputs("null", f) >= 0;
    return std::fprintf(f, format, v) >= 0;
}

// The prefix goes out verbatim before the quoted key, so the caller supplies the comma or
// indentation between members through it.
void writeKey(FILE* f, const char* prefix, const char* name) { std::fprintf(f, "%s \"%s\" : ", prefix, name); }

// Calls write once per element and puts the comma before each one but the first, so an empty list
// still comes out as a valid empty array.
template <class V, class Write>
void writeList(FILE* f, const char* prefix, const char* name, const V& v, Write write) {
    writeKey(f, prefix, name);
    std::fputs("[ ", f);
    for (uint32_t i = 0; i < v.size(); ++i) {
        if (i) std::fputc(',', f);
        write(v[i]);
    }
    std::fputs(" ]", f);
}

template <class V>
void writeV3(FILE* f, const char* prefix, const char* name, const V& v) {
    writeKey(f, prefix, name);
    std::fputs("[ ", f);
    for (int i = 0; i < 3; ++i) {
        if (i) std::fputc(',', f);
        writeNumber(f, "%0.15f", double(v[i]));
    }
    std::fputs(" ]", f);
}

} // namespace

AR::Math::Vector<float, 3> invRodrigues(const AR::Math::Matrix<float, 3, 3>& R) { return invRodriguesT(R); }
AR::Math::Vector<double, 3> invRodrigues(const AR::Math::Matrix<double, 3, 3>& R) { return invRodriguesT(R); }

// ---------------------------------------------------------------- buffer

bool DebugHelper::enabled(Logger::LEVEL level) { return Logger::getInstance().getLevel() >= level; }

// Starts a new line by overwriting the buffer from its beginning, whatever it held. The result is
// vsnprintf's: negative on a formatting error, which also blocks later appends, and otherwise the
// full length the text needed, even if it was cut.
int DebugHelper::open(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(mBuffer, LINE_LIMIT, format, args);
    va_end(args);
    mLength = n;
    return n;
}

int DebugHelper::appendToBuffer(const char* format, ...) {
    if (mLength < 0) return 0;
    // The recorded length can exceed the text stored, because vsnprintf counts the characters it
    // had to drop. This test catches that on the next append and marks the line as failed.
    if (mLength > APPEND_LIMIT) {
        mLength = -1;
        return 0;
    }
    va_list args;
    va_start(args, format);
    // The remaining size includes the terminator. APPEND_LIMIT must not exceed LINE_LIMIT, or the
    // difference could go negative and turn into a huge size_t.
    const int n = std::vsnprintf(mBuffer + mLength, size_t(LINE_LIMIT - mLength), format, args);
    va_end(args);
    mLength += n;
    return n;
}

// Clears the buffer even when the level is disabled, so text that was not logged cannot leak into
// the next line. Passing the buffer through "%s" keeps percent signs in it from being read as
// formats.
void DebugHelper::flush(Logger::LEVEL level) {
    if (enabled(level)) Logger::getInstance().logEx2(level, __FILE__, __PRETTY_FUNCTION__, __LINE__, "%s", mBuffer);
    clear();
}

// Numbers here carry a leading space, so they can follow a header or another triple directly.
// Returning ok() lets callers chain appends with || and stop at the first failure.
bool DebugHelper::appendTriple(const V3& v) {
    appendToBuffer(" %.10e %.10e %.10e", double(v(0)), double(v(1)), double(v(2)));
    return ok();
}

bool DebugHelper::appendSingle(float v) {
    appendToBuffer(" %.10e", double(v));
    return ok();
}

// Six numbers, position and then axis times angle, each with a trailing space; the header before
// them must therefore end in a space itself.
bool DebugHelper::appendPoseNumbers(const V3& p, const M3x3& r) {
    const V3 w = invRodrigues(r);
    appendToBuffer("%.9e %.9e %.9e %.9e %.9e %.9e ", double(p(0)), double(p(1)), double(p(2)), double(w(0)),
                   double(w(1)), double(w(2)));
    return ok();
}

// Begins with clear(), so pending text is lost unless the caller has flushed it first.
void DebugHelper::appendMatrixRow(const Mnxn& m, int row, int cols) {
    clear();
    for (int c = 0; c < cols && ok(); ++c) appendToBuffer("%.6e ", double(m(row, c)));
}

// ---------------------------------------------------------------- state and filter lines

void DebugHelper::logPose(const char* name, ARTimestamp t, const SE3Pose& pose) {
    // Logs directly without the shared buffer, so a line under construction survives this call.
    // The order is translation, then the rotation row by row, twelve numbers in all.
    if (!enabled(Logger::INFO)) return;
    const M3x3& R = pose.rotation().matrix();
    const V3& T = pose.translation();
    Logger::getInstance().logEx2(Logger::INFO, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                                 "%s,%lld,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f,"
                                 "%0.15f",
                                 name, static_cast<long long>(t), double(T(0)), double(T(1)), double(T(2)),
                                 double(R(0, 0)), double(R(0, 1)), double(R(0, 2)), double(R(1, 0)), double(R(1, 1)),
                                 double(R(1, 2)), double(R(2, 0)), double(R(2, 1)), double(R(2, 2)));
}

// Splits the state over several log entries, flushing after each group; a header the caller opened
// therefore prefixes just the first entry. A failed append returns at once and leaves the buffer
// to the caller.
void DebugHelper::appendStateToLogString(const State::NavigationStates& ns, bool full) {
    if (!appendTriple(ns.WBias) || !appendTriple(invRodrigues(ns.Rsb))) return;
    flush(Logger::INFO);
    if (!appendTriple(ns.Abias) || !appendTriple(ns.Tsb)) return;
    flush(Logger::INFO);
    if (!appendTriple(ns.Vsb) || !appendTriple(ns.Gravity) || !appendSingle(ns.Delta)) return;
    flush(Logger::INFO);
    if (!full) return;
    if (!appendTriple(ns.Kg) || !appendTriple(ns.Ka)) return;
    flush(Logger::INFO);
    if (!appendTriple(ns.Ng) || !appendTriple(ns.Na)) return;
    flush(Logger::INFO);
    if (!appendTriple(invRodrigues(ns.Ombg)) || !appendTriple(invRodrigues(ns.Ombc))) return;
    flush(Logger::INFO);
    // Stays in the buffer without a flush here; the caller sends it out.
    appendTriple(ns.Tbc);
}

void DebugHelper::logStateAndCovarianceDiag(const State& state, ARTimestamp t, bool full) {
    if (!enabled(Logger::INFO)) return;
    open("Xhat: %lld ", static_cast<long long>(t));
    appendStateToLogString(state.getNavStates(), full);
    flush(Logger::INFO);
    // The covariance diagonal needs the VERBOSE level on top of the INFO state lines.
    if (!enabled(Logger::VERBOSE)) return;
    open("DIAG_P: %lld ", static_cast<long long>(t));
    const int n = std::min(state.getOffsets().navStateSize(), MAX_STATE_SIZE);
    for (int i = 0; i < n && ok(); ++i) appendToBuffer(" %.10e", double(state.P()(i, i)));
    flush(Logger::VERBOSE);
}

void DebugHelper::logCorrection(const Vn& dx, size_t n, ARTimestamp t, bool valueFlag, int value) {
    // Passes the address of the first element, so dx must be non-empty and hold at least the n
    // values requested, up to the MAX_STATE_SIZE cap.
    logCorrection(&dx[0], n, t, valueFlag, value);
}

void DebugHelper::logCorrection(const float* dx, size_t n, ARTimestamp t, bool valueFlag, int value) {
    if (!enabled(Logger::INFO)) return;
    n = std::min(n, size_t(MAX_STATE_SIZE));
    // The 1 or 0 after the timestamp tells a reader whether an extra integer follows the
    // corrections at the end of the line.
    open("dX: %lld %d", static_cast<long long>(t), valueFlag ? 1 : 0);
    for (size_t i = 0; i < n && ok(); ++i) appendToBuffer(" %.10e", double(dx[i]));
    if (valueFlag) appendToBuffer(" %d", value);
    flush(Logger::INFO);
}

void DebugHelper::logState(const char* prefix, const State::NavigationStates& ns) {
    if (!enabled(Logger::INFO)) return;
    open("%s ", prefix);
    appendStateToLogString(ns, true);
    flush(Logger::INFO);
}

// Puts the whole state on a single line, unlike appendStateToLogString(): 13 triples and Delta
// make 40 numbers. At 14 characters for one like " -1.234567e+01" that is about 560 characters
// after the header. The comma operator discards the append count so that ok() decides.
bool DebugHelper::appendResetLine(const State::NavigationStates& ns, ARTimestamp t) {
    if (open(" SFLOG: RESET %lld", static_cast<long long>(t)) < 0) return false;
    const V3 triples[] = {ns.WBias, invRodrigues(ns.Rsb), ns.Abias, ns.Tsb, ns.Vsb, ns.Gravity};
    for (const V3& v : triples)
        if (appendToBuffer(" %.6e %.6e %.6e", double(v(0)), double(v(1)), double(v(2))), !ok()) return false;
    if (appendToBuffer(" %.6e", double(ns.Delta)), !ok()) return false;
    const V3 rest[] = {ns.Kg, ns.Ka, ns.Ng, ns.Na, invRodrigues(ns.Ombg), invRodrigues(ns.Ombc), ns.Tbc};
    for (const V3& v : rest)
        if (appendToBuffer(" %.6e %.6e %.6e", double(v(0)), double(v(1)), double(v(2))), !ok()) return false;
    return true;
}

void DebugHelper::logRESET(const ResetState& reset, ARTimestamp t) {
    if (!enabled(Logger::INFO)) return;
    // A line that did not fit is dropped rather than logged in part; the next open() overwrites
    // what is left of it.
    if (appendResetLine(reset.mSavedNavStates, t)) flush(Logger::INFO);
}

// Produces the same "SFLOG: RESET" line as logRESET(), but from the states passed in rather than
// from saved ones.
void DebugHelper::logRELOCATE(const State::NavigationStates& ns, ARTimestamp t) {
    if (!enabled(Logger::INFO)) return;
    if (appendResetLine(ns, t)) flush(Logger::INFO);
}

void DebugHelper::logINERTIAL(TimeReal t, const V3& a, const V3& g) {
    if (!enabled(Logger::VERBOSE)) return;
    open("INERTIAL: %.13e %.15e %.15e %.15e  %.15e %.15e %.15e ", t, double(a(0)), double(a(1)), double(a(2)),
         double(g(0)), double(g(1)), double(g(2)));
    flush(Logger::VERBOSE);
}

void DebugHelper::logIMUDelta(ARTimestamp t, const AR::Common::Vector<TimeReal>& gaps) {
    if (!enabled(Logger::INFO)) return;
    open("IMUDELTA: %lld ", static_cast<long long>(t));
    for (uint32_t i = 0; i < gaps.size() && ok(); ++i) appendToBuffer("%.10e ", gaps[i]);
    flush(Logger::INFO);
}

void DebugHelper::logMatrix(const char* name, const Mnxn& m, int rows, int cols) {
    if (!enabled(Logger::INFO)) return;
    rows = std::min(rows, MAX_STATE_SIZE);
    cols = std::min(cols, MAX_STATE_SIZE);
    open("%s", name);
    // The name has to go out as an entry of its own, because appendMatrixRow() clears the buffer
    // before the first row.
    flush(Logger::INFO);
    for (int r = 0; r < rows; ++r) {
        appendMatrixRow(m, r, cols);
        flush(Logger::INFO);
    }
}

// Appends a bracketed matrix literal to the file, whatever the log level, using the shared buffer
// as scratch space for each row. Rows end in ";" and the last one in "]", so at least one row is
// needed to close the bracket.
void DebugHelper::logMatrixToFile(const char* fileName, const char* name, const Mnxn& m, int rows, int cols) {
    FILE* f = std::fopen(fileName, "a");
    if (!f) return;
    rows = std::min(rows, MAX_STATE_SIZE);
    cols = std::min(cols, MAX_STATE_SIZE);
    std::fprintf(f, "%s = [\n", name);
    for (int r = 0; r < rows; ++r) {
        appendMatrixRow(m, r, cols);
        std::fprintf(f, "%s%s\n", mBuffer, r + 1 < rows ? ";" : "]");
    }
    clear();
    std::fclose(f);
}

void DebugHelper::logStateToFile(const char* fileName, const char* name, const State& state, bool full) {
    FILE* f = std::fopen(fileName, "a");
    if (!f) return;
    clear();
    appendStateToLogString(state.getNavStates(), full);
    std::fprintf(f, "%s = [ %s ]\n", name, mBuffer);
    clear();
    std::fclose(f);
}

// ---------------------------------------------------------------- sliding-window lines

void DebugHelper::logSlidingWindowBegin(unsigned featureCount, int freeSlots, ARTimestamp t) {
    // First step of a three-call sequence: this header, one logSlidingWindowAddWeight() per
    // weight, then flushSlidingWindow(). No other method that uses the buffer may run in between,
    // or it would overwrite the line.
    mLength = std::snprintf(mBuffer, LINE_LIMIT, "SLIDINGWINDOW: %lld %zu %d ", static_cast<long long>(t),
                            size_t(featureCount), freeSlots);
}

void DebugHelper::logSlidingWindowAddWeight(float weight) {
    if (ok()) appendToBuffer(" %.3e", double(weight));
}

void DebugHelper::flushSlidingWindow() {
    // With INFO disabled the text simply stays in the buffer, and the next line begun overwrites
    // it.
    if (!enabled(Logger::INFO)) return;
    flush(Logger::INFO);
}

void DebugHelper::logSlidingWindow(const State& state, ARTimestamp t) {
    if (!enabled(Logger::INFO)) return;
    const State::WindowVector& window = state.getSlidingWindow();
    // The header carries the full window size, so a reader can tell when the line limit has cut
    // the list of poses short.
    if (open("APDIMU: %lld %d ", static_cast<long long>(t), int(window.size())) < 0) return;
    for (uint32_t k = 0; k < window.size(); ++k)
        if (!appendPoseNumbers(window[k].Tsb, window[k].Rsb)) break;
    flush(Logger::INFO);
}

void DebugHelper::logSWDisplacement(const State& state, ARTimestamp t) {
    if (!enabled(Logger::INFO)) return;
    const State::WindowVector& window = state.getSlidingWindow();
    const int n = int(window.size());
    // An empty window has no first item, and n - 1 would wrap to a huge index.
    if (!AR_CHECK(n >= 1)) return;
    const SlidingWindowItem& O = window[0];
    const SlidingWindowItem& N = window[uint32_t(n - 1)];
    if (open("SWDISP: %lld %d %lld %lld %.9e ", static_cast<long long>(t), n, static_cast<long long>(O.timestamp),
             static_cast<long long>(N.timestamp), double(state.getNavStates().Delta)) < 0)
        return;
    // Motion from the first to the last window item: the translation difference stays in the frame
    // of Tsb, while the rotation is relative to the first item.
    appendPoseNumbers(V3(N.Tsb - O.Tsb), M3x3(O.Rsb.T() * N.Rsb));
    const Mnxn& P = state.P();
    // Window items follow the navigation states in P, six entries each, so with n = 5 the last
    // block starts at a + 24.
    const int a = state.getOffsets().navStateSize(), b = a + 6 * (n - 1);
    // Keeps the indices below the state limit; beyond it the line is still logged, without its
    // nine covariance numbers.
    if (b + 3 <= MAX_STATE_SIZE)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                // Covariance of a difference: both diagonal blocks minus the cross block and its
                // transpose. In one dimension, variances 4 and 5 with covariance 3 give 4 + 5 - 3
                // - 3 = 3. Ordering the indices reads the diagonal blocks from their upper
                // triangle.
                const int lo = std::min(r, c), hi = std::max(r, c);
                const double C = double(P(a + lo, a + hi)) + double(P(b + lo, b + hi)) - double(P(a + r, b + c)) -
                                 double(P(a + c, b + r));
                appendToBuffer("%.9e ", C);
            }
    flush(Logger::INFO);
}

// ---------------------------------------------------------------- JSON members

void DebugHelper::serializell(FILE* f, const char* prefix, const char* name, long long value) {
    writeKey(f, prefix, name);
    std::fprintf(f, "%lld", value);
}

void DebugHelper::serializeString(FILE* f, const char* prefix, const char* name, const std::string& value) {
    writeKey(f, prefix, name);
    std::fprintf(f, "\"%s\"", value.c_str());
}

void DebugHelper::serializeFloat(FILE* f, const char* prefix, const char* name, float value) {
    writeKey(f, prefix, name);
    writeNumber(f, "%0.8f", double(value));
}

// As seconds, 1500000000 becomes 1.50000000; eight decimals resolve 10 ns, so use the integer form
// where the exact nanosecond count matters.
void DebugHelper::serializeTimestamp(FILE* f, const char* prefix, const char* name, int64_t t, bool asSeconds) {
    writeKey(f, prefix, name);
    if (asSeconds)
        std::fprintf(f, "%0.8f", double(t) * 1e-9);
    else
        std::fprintf(f, "%lld", static_cast<long long>(t));
}

void DebugHelper::serializeM3x3(FILE* f, const char* prefix, const char* name, const M3x3& m) {
    writeKey(f, prefix, name);
    std::fputs("[ ", f);
    for (int i = 0; i < 9; ++i) {
        if (i) std::fputc(',', f);
        // Flattens the matrix row by row: i = 5 is row 1, column 2.
        writeNumber(f, "%0.15f", double(m(i / 3, i % 3)));
    }
    std::fputs(" ]", f);
}

void DebugHelper::serializeRotation(FILE* f, const char* prefix, const char* name, const M3x3& r, bool axisAngle) {
    if (!axisAngle) return serializeM3x3(f, prefix, name, r);
    // Widening first selects the double overload of invRodrigues(), so the orthogonality
    // correction and the angle are computed in double rather than float.
    AR::Math::Matrix<double, 3, 3> rd;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rd(i, j) = double(r(i, j));
    writeV3(f, prefix, name, invRodrigues(rd));
}

void DebugHelper::serializeV3(FILE* f, const char* prefix, const char* name, const V3& v) { writeV3(f, prefix, name, v); }

void DebugHelper::serializeV3(FILE* f, const char* prefix, const char* name, const AR::Math::Vector<double, 3>& v) {
    writeV3(f, prefix, name, v);
}

void DebugHelper::serializeFloatVector(FILE* f, const char* prefix, const char* name,
                                       const AR::Common::Vector<float>& v) {
    // Two decimals are kept, so 0.126 is written as 0.13; use serializeFloat() for values that
    // need more.
    writeList(f, prefix, name, v, [f](float x) { writeNumber(f, "%0.2f", double(x)); });
}

void DebugHelper::serializeIntVector(FILE* f, const char* prefix, const char* name,
                                     const AR::Common::Vector<int32_t>& v) {
    writeList(f, prefix, name, v, [f](int32_t x) { std::fprintf(f, "%d", x); });
}

void DebugHelper::serializeSizetVector(FILE* f, const char* prefix, const char* name,
                                       const AR::Common::Vector<uint32_t>& v) {
    writeList(f, prefix, name, v, [f](uint32_t x) { std::fprintf(f, "%zu", size_t(x)); });
}

void DebugHelper::serializeLlVector(FILE* f, const char* prefix, const char* name,
                                    const AR::Common::Vector<int64_t>& v) {
    writeList(f, prefix, name, v, [f](int64_t x) { std::fprintf(f, "%lld", static_cast<long long>(x)); });
}

void DebugHelper::serializeI64Vector(FILE* f, const char* prefix, const char* name,
                                     const AR::Common::Vector<int64_t>& v) {
    serializeLlVector(f, prefix, name, v);
}

void DebugHelper::serializeStringVector(FILE* f, const char* prefix, const char* name,
                                        const AR::Common::Vector<std::string>& v) {
    writeList(f, prefix, name, v, [f](const std::string& x) { std::fprintf(f, "\"%s\"", x.c_str()); });
}

// Writes the text as it stands, with no key or quotes, which suits braces and separators between
// members.
void DebugHelper::serializeString(FILE* f, const std::string& text) { std::fputs(text.c_str(), f); }

// Hands the buffered output to the operating system; closing the file remains the caller's job.
void DebugHelper::serializeFlush(FILE* f) { std::fflush(f); }

} // namespace VIO
