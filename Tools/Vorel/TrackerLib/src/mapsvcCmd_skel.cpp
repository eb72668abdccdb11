// Dispatcher of the map and anchor interface; same rules as the tracker's.
#include "mapsvcCmd.h"

#include "SkelSupport.h"

#include <cstring>

using namespace TrackerLib;

namespace {

constexpr uint32_t kLastMethod = 8;
constexpr int kBad = REMOTE_EBADPARAM;

// Copies the record out rather than casting the pointer, because argument bytes may lie at any
// address and a cast could read a misaligned struct. T must be trivially copyable, and the caller
// must first have checked that sizeof(T) bytes are present at p.
template <typename T>
T recordAt(const uint8_t* p) {
    T record;
    std::memcpy(&record, p, sizeof record);
    return record;
}

// Input 0 is the 48-byte location. Output 0 takes the success word at 0 and the 36-byte id at 4,
// 40 bytes in all, and is left unwritten when the entry returns non-zero.
int addAnchor(const Invocation& c, remote_handle64 h) {
    if (!c.checkShape({1, 1, 0, 0, sizeof(mapsvcCmd_location), 4 + sizeof(mapsvcCmd_anchor_id)}))
        return kBad;
    const auto loc = recordAt<mapsvcCmd_location>(c.in(0));
    mapsvcCmd_anchor_id id;
    // Zeroed so that an entry which returns 0 without filling the id sends back zeros and not
    // leftover stack bytes.
    std::memset(&id, 0, sizeof id);
    int successful = 0;
    const int rc = mapsvcCmd_add_anchor(h, &successful, &id, &loc);
    if (rc == 0) {
        wr32(c.out(0), uint32_t(successful));
        std::memcpy(c.out(0) + 4, &id, sizeof id);
    }
    return rc;
}

int removeAnchor(const Invocation& c, remote_handle64 h) {
    if (!c.checkShape({1, 1, 0, 0, sizeof(mapsvcCmd_anchor_id), 4}))
        return kBad;
    const auto id = recordAt<mapsvcCmd_anchor_id>(c.in(0));
    int successful = 0;
    const int rc = mapsvcCmd_remove_anchor(h, &successful, &id);
    if (rc == 0)
        wr32(c.out(0), uint32_t(successful));
    return rc;
}

// The record travels both ways: the entry changes a local copy of the caller's record in place,
// and the whole copy goes back behind the success word, 4 + 8808 = 8812 bytes.
int getAnchors(const Invocation& c, remote_handle64 h) {
    constexpr uint32_t kSize = sizeof(mapsvcCmd_anchordata);
    if (!c.checkShape({1, 1, 0, 0, kSize, 4 + kSize}))
        return kBad;
    auto anchors = recordAt<mapsvcCmd_anchordata>(c.in(0));
    int successful = 0;
    const int rc = mapsvcCmd_get_anchors(h, &successful, &anchors);
    if (rc == 0) {
        wr32(c.out(0), uint32_t(successful));
        std::memcpy(c.out(0) + 4, &anchors, kSize);
    }
    return rc;
}

// Methods 5 and 8: the map is written into output buffer 1 up to the capacity
// that the primary input carries at `capacityAt`.
int saveInto(const Invocation& c, uint32_t primary, uint32_t capacityAt, uint32_t* capacity) {
    // The shape check has to come first, since it guarantees the word read at `capacityAt`. Method
    // 5 passes 40 and 36, a 36-byte id followed by the capacity; method 8 passes 4 and 0.
    if (!c.checkShape({1, 2, 0, 0, primary, 8}))
        return kBad;
    *capacity = rd32(c.in(0) + capacityAt);
    if (!c.checkFits(*capacity, 1, c.outLen(1), "map capacity exceeds its buffer"))
        return kBad;
    return 0;
}

int saveAnchor(const Invocation& c, remote_handle64 h) {
    uint32_t capacity = 0;
    if (saveInto(c, 40, 36, &capacity) != 0)
        return kBad;
    const auto id = recordAt<mapsvcCmd_anchor_id>(c.in(0));
    int successful = 0, size = 0;
    // The map is written straight into output 1, so bytes stored by an entry that then fails stay
    // there. The two words of output 0 are written on success alone.
    const int rc = mapsvcCmd_save_anchor(h, &successful, &id, c.out(1), int(capacity), &size);
    if (rc == 0) {
        wr32(c.out(0), uint32_t(successful));
        wr32(c.out(0) + 4, uint32_t(size));
    }
    return rc;
}

int saveMap(const Invocation& c, remote_handle64 h) {
    uint32_t capacity = 0;
    if (saveInto(c, 4, 0, &capacity) != 0)
        return kBad;
    int successful = 0, size = 0;
    const int rc = mapsvcCmd_save_map(h, &successful, c.out(1), int(capacity), &size);
    if (rc == 0) {
        wr32(c.out(0), uint32_t(successful));
        wr32(c.out(0) + 4, uint32_t(size));
    }
    return rc;
}

int loadAnchor(const Invocation& c, remote_handle64 h) {
    // Input 0 is packed as id at 0, map length at 36 and pose at 40: 36 + 4 + 48 = 88 bytes. Input
    // 1 may be longer than the stated length but not shorter.
    if (!c.checkShape({2, 1, 0, 0, 88, 4}))
        return kBad;
    const uint32_t len = rd32(c.in(0) + 36);
    if (!c.checkFits(len, 1, c.inLen(1), "map bytes exceed their buffer"))
        return kBad;
    const auto id = recordAt<mapsvcCmd_anchor_id>(c.in(0));
    const auto pose = recordAt<mapsvcCmd_location>(c.in(0) + 40);
    int successful = 0;
    const int rc = mapsvcCmd_load_anchor(h, &successful, &id, c.in(1), int(len), &pose);
    if (rc == 0)
        wr32(c.out(0), uint32_t(successful));
    return rc;
}

int loadMap(const Invocation& c, remote_handle64 h) {
    if (!c.checkShape({2, 1, 0, 0, 4, 4}))
        return kBad;
    const uint32_t len = rd32(c.in(0));
    if (!c.checkFits(len, 1, c.inLen(1), "map bytes exceed their buffer"))
        return kBad;
    int successful = 0;
    const int rc = mapsvcCmd_load_map(h, &successful, c.in(1), int(len));
    if (rc == 0)
        wr32(c.out(0), uint32_t(successful));
    return rc;
}

} // namespace

extern "C" int mapsvcCmd_skel_handle_invoke(remote_handle64 h, uint32_t scalars, remote_arg* args) {
    const Invocation c("mapsvcCmd", scalars, args);
    // Open and close do not receive h. The order of the map pair is the reverse of the anchor
    // pair: 5 saves and 6 loads an anchor, while 7 loads and 8 saves the map.
    switch (c.method()) {
    case 0: return invokeOpen(c, mapsvcCmd_open);
    case 1: return invokeClose(c, mapsvcCmd_close);
    case 2: return addAnchor(c, h);
    case 3: return removeAnchor(c, h);
    case 4: return getAnchors(c, h);
    case 5: return saveAnchor(c, h);
    case 6: return loadAnchor(c, h);
    case 7: return loadMap(c, h);
    case 8: return saveMap(c, h);
    default:
        static_assert(kLastMethod == 8, "the table above ends at the last method");
        return REMOTE_EUNSUPPORTED;
    }
}
