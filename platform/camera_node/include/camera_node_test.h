/*
 * Test controls of the camera stack stand-in: the metadata store keyed by
 * (frame, tag id), the vendor tags the stack knows, the flush answers and the
 * record of cache operations and metadata queries.
 */
#ifndef PLATFORM_CAMERA_NODE_TEST_H
#define PLATFORM_CAMERA_NODE_TEST_H

#include "vyx_node.h"

#include <cstdint>
#include <string>
#include <vector>

namespace camera_node_test {

struct MetadataQuery {
    uint64_t frame;
    uint32_t tagId;
    uint32_t type;
    VYXHANDLE session;
};

struct CacheOp {
    const VyxImageList* buffer;
    int invalidate;
    int clean;
};

// Forgets store, tags, scripts and records.
void reset();

void setMetadata(uint64_t frame, uint32_t tagId, const std::vector<uint8_t>& data);
void eraseMetadata(uint64_t frame, uint32_t tagId);
// A tag name of "" registers the section's own base.
void setVendorTag(const std::string& section, const std::string& tag, uint32_t id);
// Answers of the next flush queries, in order; afterwards no flush is in progress.
void setFlushAnswers(const std::vector<bool>& inProgress);

std::vector<MetadataQuery> metadataQueries();
std::vector<CacheOp> cacheOps();
int flushQueries();

// The stack's service table, backed by the store above.
const VyxNodeInterface& stackInterface();

} // namespace camera_node_test

#endif
