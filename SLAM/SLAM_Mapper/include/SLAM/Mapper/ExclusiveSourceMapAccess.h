// Exclusive access to a source map for the mapper's background work: an
// accessor asks the provider (the mapper) for a map by id; the provider takes
// the one lock that every change of the source maps holds and calls the
// accessor back with the map on the asking thread. Inside the callback the
// accessor may read and change the map freely and ask the copy maker for a
// new tracker copy; it must not call back into anything that takes the lock.
#pragma once

#include "AR/Common/BaseType.h"

namespace SLAM {

class SourceMap;
struct MapId;

namespace Mapper {

class ExclusiveSourceMapAccessCopyMaker {
public:
    // A new tracker copy of the map the caller holds under exclusive access.
    virtual void updateMapCopy(const SourceMap* sourceMap) = 0;

protected:
    ~ExclusiveSourceMapAccessCopyMaker() = default;
};

class ExclusiveSourceMapAccessor : public AR::Common::BaseType {
public:
    // Called only from inside requestExclusiveSourceMapAccess, with the lock held.
    virtual void onExclusiveSourceMapAccess(SourceMap* sourceMap, ExclusiveSourceMapAccessCopyMaker* copyMaker) = 0;
};

class ExclusiveSourceMapAccessProvider {
public:
    // True when the accessor was called with the map of that id. False, without
    // a call, for a null accessor, an unknown map or a provider shutting down.
    virtual bool requestExclusiveSourceMapAccess(const MapId& mapId, ExclusiveSourceMapAccessor* accessor) = 0;

protected:
    ~ExclusiveSourceMapAccessProvider() = default;
};

} // namespace Mapper
} // namespace SLAM
