/*
 * Reads and writes SLAM records as plain text, with fields separated by whitespace. Apart from the
 * two command types, which are only written and carry field labels, the records have no labels, so
 * a reader relies on taking fields in exactly the order its writer puts them out. Small helpers
 * handle bytes, vectors and matrices for the larger records. Errors are reported through the
 * stream's fail state, which callers must check before using a value.
 */
#include "SLAM/TextRecords.h"

#include <string>

namespace SLAM {

namespace {

// Bytes print as numbers, not characters.
int asInt(uint8_t value) {
    return int(value);
}

// A value outside 0..255 fails the stream rather than wrapping into another status.
bool readByte(std::istream& is, uint8_t& value) {
    // Goes through an int because extracting straight into a uint8_t takes a single character, so
    // the text 7 would give 55. On failure value keeps its old content.
    int v = 0;
    if (!(is >> v))
        return false;
    if (v < 0 || v > 0xFF) {
        is.setstate(std::ios::failbit);
        return false;
    }
    value = uint8_t(v);
    return true;
}

// Writes no trailing separator, so callers place the spaces between fields. Floats use the
// stream's own precision, six significant digits by default, so a caller who needs exact values
// must raise it.
void writeVec2(std::ostream& os, const AR::Math::Vec2F& v) {
    os << v[0] << " " << v[1];
}
void readVec2(std::istream& is, AR::Math::Vec2F& v) {
    is >> v[0] >> v[1];
}
void writeVec3(std::ostream& os, const AR::Math::Vec3F& v) {
    os << v[0] << " " << v[1] << " " << v[2];
}
void readVec3(std::istream& is, AR::Math::Vec3F& v) {
    is >> v[0] >> v[1] >> v[2];
}
// Writes nine numbers row by row, with a space before each one except the first. readMatrix
// depends on this row order.
void writeMatrix(std::ostream& os, const AR::Math::Matrix<float, 3, 3>& m) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            os << (r || c ? " " : "") << m(r, c);
}
void readMatrix(std::istream& is, AR::Math::Matrix<float, 3, 3>& m) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            is >> m(r, c);
}

} // namespace

std::ostream& operator<<(std::ostream& os, const Correspondence& c) {
    writeVec3(os, c.obj());
    os << " ";
    writeVec2(os, c.img());
    return os << " " << c.meta();
}

std::istream& operator>>(std::istream& is, Correspondence& c) {
    readVec3(is, c.obj());
    readVec2(is, c.img());
    return is >> c.meta();
}

// An id that is empty or has instance 0 becomes one marker token with no number after it, which is
// why the reader returns at once on seeing the marker.
std::ostream& operator<<(std::ostream& os, const MapId& id) {
    if (id.id.str().empty() || id.instance == 0)
        return os << "_INVALID_";
    return os << id.id.str() << " " << unsigned(id.instance);
}

std::istream& operator>>(std::istream& is, MapId& id) {
    // The token ends at whitespace, so an id string containing a space would not survive a round
    // trip.
    std::string token;
    if (!(is >> token))
        return is;
    if (token == "_INVALID_") {
        id.id = AR::Common::RuntimeUniqueStringId(std::string());
        return is;
    }
    id.id = AR::Common::RuntimeUniqueStringId(token);
    // Read into a wider type so that the range can be checked: 70000 fails the stream instead of
    // wrapping to 4464.
    unsigned instance = 0;
    if (is >> instance) {
        if (instance > 0xFFFFu)
            is.setstate(std::ios::failbit);
        else
            id.instance = uint16_t(instance);
    }
    return is;
}

std::ostream& operator<<(std::ostream& os, const FrameInfo& info) {
    return os << info.timestamp << " " << info.frameNumber << " " << info.sourceIndex;
}

std::istream& operator>>(std::istream& is, FrameInfo& info) {
    return is >> info.timestamp >> info.frameNumber >> info.sourceIndex;
}

// Writes the three rows of the 3x4 matrix [R | t]. An identity rotation with translation (1, 2, 3)
// gives 1 0 0 1 0 1 0 2 0 0 1 3.
std::ostream& operator<<(std::ostream& os, const Pose& pose) {
    const AR::Math::Matrix<float, 3, 3>& r = pose.rotation().matrix();
    for (int i = 0; i < 3; ++i)
        os << (i ? " " : "") << r(i, 0) << " " << r(i, 1) << " " << r(i, 2) << " " << pose.translation()[i];
    return os;
}

// Reads into locals first, so a failed read leaves the pose unchanged. The rotation is then
// corrected, since numbers rounded for text no longer form an exactly orthonormal matrix.
std::istream& operator>>(std::istream& is, Pose& pose) {
    AR::Math::Matrix<float, 3, 3> r;
    AR::Math::Vec3F t;
    for (int i = 0; i < 3; ++i)
        is >> r(i, 0) >> r(i, 1) >> r(i, 2) >> t[i];
    if (!is)
        return is;
    // One correction step towards orthonormal: R - 1/2 (R R^T - I) R.
    AR::Math::Matrix<float, 3, 3> e;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Dot product of rows i and j. For a perfect rotation it is 1 on the diagonal and 0
            // elsewhere, which makes e zero and the correction vanish.
            float s = 0.f;
            for (int k = 0; k < 3; ++k)
                s += r(i, k) * r(j, k);
            e(i, j) = s - (i == j ? 1.f : 0.f);
        }
    AR::Math::Matrix<float, 3, 3> corrected;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // One step suffices only for small errors. A diagonal of 1.01 gives e = 0.0201 and is
            // corrected to about 0.99985.
            float s = 0.f;
            for (int k = 0; k < 3; ++k)
                s += e(i, k) * r(k, j);
            corrected(i, j) = r(i, j) - 0.5f * s;
        }
    pose = Pose(AR::Math::SO3<float>(corrected, AR::Math::detail::NoEnforce()), t);
    return is;
}

std::ostream& operator<<(std::ostream& os, const ObservedMapPoint& point) {
    os << point.id.get() << " ";
    writeVec2(os, point.pixel);
    os << " ";
    writeVec2(os, point.ideal);
    return os << " " << asInt(point.status) << " " << point.score;
}

// Fields are stored as they are read, so a failure midway leaves the point partly overwritten. The
// status is the exception: it changes only when its byte was read.
std::istream& operator>>(std::istream& is, ObservedMapPoint& point) {
    unsigned id = 0;
    is >> id;
    point.id = MapPointId::UniqueId(id);
    readVec2(is, point.pixel);
    readVec2(is, point.ideal);
    uint8_t status = 0;
    if (readByte(is, status))
        point.status = ObservedMapPoint::STATUS(status);
    return is >> point.score;
}

// Written as its number, so renumbering the enum changes the meaning of text that was saved
// earlier.
std::ostream& operator<<(std::ostream& os, TRACKING_STATE state) {
    return os << int32_t(state);
}

std::istream& operator>>(std::istream& is, TRACKING_STATE& state) {
    int32_t v = 0;
    if (is >> v)
        state = TRACKING_STATE(v);
    return is;
}

std::ostream& operator<<(std::ostream& os, const MapPoint::Sighting& sighting) {
    os << sighting.mapPointUniqueId << " ";
    writeVec3(os, sighting.direction);
    return os;
}

std::istream& operator>>(std::istream& is, MapPoint::Sighting& sighting) {
    is >> sighting.mapPointUniqueId;
    readVec3(is, sighting.direction);
    return is;
}

// The order here is the format. A new field must be added at the same place in the reader, or
// everything after it shifts.
std::ostream& operator<<(std::ostream& os, const MapPointCandidate& c) {
    writeVec2(os, c.refPixel);
    os << " ";
    writeVec2(os, c.refIdeal);
    os << " ";
    writeVec2(os, c.pixel);
    os << " ";
    writeVec2(os, c.ideal);
    os << " ";
    writeVec3(os, c.position);
    os << " ";
    writeVec3(os, c.normal);
    os << " ";
    writeMatrix(os, c.covariance);
    os << " " << asInt(c.marker) << " " << c.refInverseDepth << " " << c.inverseDepth << " "
       << unsigned(c.refKeyframeId.get()) << " " << (c.hasPosition ? 1 : 0) << " " << c.VIOid << " " << asInt(c.kind);
    return os;
}

std::istream& operator>>(std::istream& is, MapPointCandidate& c) {
    readVec2(is, c.refPixel);
    readVec2(is, c.refIdeal);
    readVec2(is, c.pixel);
    readVec2(is, c.ideal);
    readVec3(is, c.position);
    readVec3(is, c.normal);
    readMatrix(is, c.covariance);
    readByte(is, c.marker);
    is >> c.refInverseDepth >> c.inverseDepth;
    // The same range check as for a map instance: a value above 65535 fails the stream and leaves
    // refKeyframeId as it was.
    unsigned ref = 0;
    if (is >> ref) {
        if (ref > 0xFFFFu)
            is.setstate(std::ios::failbit);
        else
            c.refKeyframeId = KeyframeId::UniqueId(uint16_t(ref));
    }
    // The writer puts out only 0 or 1, so another non-zero value in the field comes back as 1.
    readByte(is, c.hasPosition);
    is >> c.VIOid;
    readByte(is, c.kind);
    return is;
}

// The id appears twice, first in brackets as a prefix for human readers and later as a plain
// field, from which the reader takes it. The prefix has to stay free of spaces, as it is skipped
// as one token.
std::ostream& operator<<(std::ostream& os, const InitTrackerPoint& p) {
    os << "[" << p.pointId << "] ";
    for (const AR::Math::Vec2F* pair : {&p.pixel, &p.ideal, &p.predicted, &p.refPixel, &p.refIdeal}) {
        writeVec2(os, *pair);
        os << " ";
    }
    writeVec3(os, p.position);
    os << " ";
    writeMatrix(os, p.covariance);
    os << " " << asInt(p.state) << " ";
    writeVec3(os, p.normal);
    os << " " << (p.tracked ? 1 : 0) << " " << p.firstId << " " << p.score << " " << p.pointId << " " << p.depth
       << " ";
    writeVec3(os, p.ray);
    return os;
}

std::istream& operator>>(std::istream& is, InitTrackerPoint& p) {
    std::string prefix;
    is >> prefix; // "[id]": the id comes again below
    for (AR::Math::Vec2F* pair : {&p.pixel, &p.ideal, &p.predicted, &p.refPixel, &p.refIdeal})
        readVec2(is, *pair);
    readVec3(is, p.position);
    readMatrix(is, p.covariance);
    readByte(is, p.state);
    readVec3(is, p.normal);
    // Read as a number and then compared with 0, so any non-zero value counts as tracked.
    int tracked = 0;
    is >> tracked >> p.firstId >> p.score >> p.pointId >> p.depth;
    p.tracked = tracked != 0;
    readVec3(is, p.ray);
    return is;
}

// Writes label and value pairs, with each list preceded by its size. A null list prints 0, just
// like an empty one, so the text does not tell them apart.
std::ostream& operator<<(std::ostream& os, const KeyframeCreatorCommand_MapInitializer& c) {
    os << "requestType " << int32_t(c.requestType) << " ";
    os << "mapId " << c.mapId << " ";
    os << "frameInfo " << c.frameInfo << " ";
    os << "modelCorrs ";
    if (c.modelCorrs) {
        os << c.modelCorrs->size();
        for (const Correspondence& corr : *c.modelCorrs)
            os << " " << corr;
    } else {
        os << 0;
    }
    os << " ";
    os << "holdModelCorrsConstant " << (c.holdModelCorrsConstant ? 1 : 0) << " ";
    os << "forceAddModelCorrs " << (c.forceAddModelCorrs ? 1 : 0) << " ";
    os << "addSynchronously " << (c.addSynchronously ? 1 : 0) << " ";
    os << "worldInCamera " << c.worldInCamera << " ";
    // Only the presence of the results is written, not their content.
    os << "trackingResults " << (c.trackingResults ? 1 : 0) << " ";
    os << "measuredPoints ";
    if (c.measuredPoints) {
        os << c.measuredPoints->size();
        for (const InitTrackerPoint& p : *c.measuredPoints)
            os << " " << p;
    } else {
        os << 0;
    }
    return os;
}

// Uses the same labels as the initializer command but puts trackingResults before frameInfo, which
// matters to anything that parses by position.
std::ostream& operator<<(std::ostream& os, const KeyframeCreatorCommand_Selector& c) {
    os << "mapId " << c.mapId << " ";
    os << "trackingResults " << (c.trackingResults ? 1 : 0) << " ";
    return os << "frameInfo " << c.frameInfo;
}

} // namespace SLAM
