// The stack's node utilities and its service table, backed by an in-memory store.
#include "camera_node_test.h"
#include "vyx_node.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace {

struct State {
    std::mutex lock;
    std::map<std::pair<uint64_t, uint32_t>, std::vector<uint8_t>> metadata;
    std::map<std::pair<std::string, std::string>, uint32_t> vendorTags;
    std::deque<bool> flushAnswers;
    std::vector<camera_node_test::MetadataQuery> queries;
    std::vector<camera_node_test::CacheOp> cacheOps;
    int flushQueries = 0;
};

State& state() {
    static State* s = new State;
    return *s;
}

// Runs f on the state under its lock.
template <typename F> auto locked(F f) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return f(s);
}

VyxResult stackGetMetadata(VyxMetadataRequest* req) {
    if (!req)
        return VyxResultEInvalidPointer;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.queries.push_back({req->frameNum, req->tagId, req->type, req->hSession});
    auto it = s.metadata.find({req->frameNum, req->tagId});
    req->pData = it == s.metadata.end() ? nullptr : it->second.data();
    return req->pData ? VyxResultSuccess : VyxResultENoSuch;
}

VyxResult stackGetVendorTagBase(VyxVendorTagBaseInfo* info) {
    if (!info || !info->pComponentName)
        return VyxResultEInvalidPointer;
    if (info->size < sizeof(VyxVendorTagBaseInfo))
        return VyxResultEInvalidArg;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.vendorTags.find({info->pComponentName, info->pTagName ? info->pTagName : ""});
    if (it == s.vendorTags.end())
        return VyxResultENoSuch;
    info->vendorTagBase = it->second;
    return VyxResultSuccess;
}

VyxResult stackCacheOps(VyxImageList* buffer, int invalidate, int clean) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.cacheOps.push_back({buffer, invalidate, clean});
    return VyxResultSuccess;
}

VyxResult stackGetFlushInfo(VYXHANDLE, VyxFlushInfo* info) {
    if (!info)
        return VyxResultEInvalidPointer;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.flushQueries;
    bool flushing = false;
    if (!s.flushAnswers.empty()) {
        flushing = s.flushAnswers.front();
        s.flushAnswers.pop_front();
    }
    info->flushInProgress = flushing ? 1 : 0;
    return VyxResultSuccess;
}

const VyxNodeInterface kStackInterface = {
    sizeof(VyxNodeInterface), 0, 0, stackGetMetadata, stackGetVendorTagBase, stackCacheOps, stackGetFlushInfo,
};

} // namespace

VyxResult VyxNodeUtils::QueryVendorTag(VyxQueryVendorTag* pQuery, const VyxVendorTagInfo* pNodeTags) {
    if (!pQuery || !pNodeTags)
        return VyxResultEInvalidPointer;
    if (pQuery->size < sizeof(VyxQueryVendorTag))
        return VyxResultEInvalidArg;
    pQuery->pVendorTagInfo = pNodeTags;
    return VyxResultSuccess;
}

VyxResult VyxNodeUtils::DefaultBufferNegotiation(VyxNodeQueryBufferInfo* pInfo) {
    if (!pInfo || (pInfo->numOutputPorts && !pInfo->pOutputPortQueryInfo) ||
        (pInfo->numInputPorts && !pInfo->pInputOptions))
        return VyxResultEInvalidPointer;
    for (uint32_t o = 0; o < pInfo->numOutputPorts; ++o) {
        VyxOutputPortQueryBufferInfo& port = pInfo->pOutputPortQueryInfo[o];
        VyxBufferRequirement r = {0, 0, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(),
                                  0, 0};
        for (uint32_t c = 0; c < port.numConnectedInputPorts && port.pBufferRequirement; ++c) {
            const VyxBufferRequirement& q = port.pBufferRequirement[c];
            r.minWidth = std::max(r.minWidth, q.minWidth);
            r.minHeight = std::max(r.minHeight, q.minHeight);
            r.maxWidth = std::min(r.maxWidth, q.maxWidth);
            r.maxHeight = std::min(r.maxHeight, q.maxHeight);
            r.optimalWidth = std::max(r.optimalWidth, q.optimalWidth);
            r.optimalHeight = std::max(r.optimalHeight, q.optimalHeight);
        }
        if (r.minWidth > r.maxWidth || r.minHeight > r.maxHeight)
            return VyxResultEFailed;
        r.optimalWidth = std::min(std::max(r.optimalWidth, r.minWidth), r.maxWidth);
        r.optimalHeight = std::min(std::max(r.optimalHeight, r.minHeight), r.maxHeight);
        port.outputBufferOption = r;
    }
    // A pass-through node asks its producers for what its first output delivers.
    if (pInfo->numOutputPorts)
        for (uint32_t i = 0; i < pInfo->numInputPorts; ++i)
            pInfo->pInputOptions[i].inputBufferOption = pInfo->pOutputPortQueryInfo[0].outputBufferOption;
    return VyxResultSuccess;
}

VyxResult VyxNodeUtils::SetNodeInterface(const VyxNodeInterface* pStack, const char* pNodeName,
                                         VyxNodeInterface* pNodeCopy, uint32_t* pVendorTagBase) {
    if (!pStack || !pNodeCopy)
        return VyxResultEInvalidPointer;
    std::memset(pNodeCopy, 0, sizeof *pNodeCopy);
    std::memcpy(pNodeCopy, pStack, std::min<size_t>(pStack->size, sizeof *pNodeCopy));
    if (pNodeName && pVendorTagBase && pStack->pGetVendorTagBase) {
        VyxVendorTagBaseInfo info = {sizeof(VyxVendorTagBaseInfo), 0, pNodeName, nullptr};
        if (pStack->pGetVendorTagBase(&info) == VyxResultSuccess)
            *pVendorTagBase = info.vendorTagBase;
    }
    return VyxResultSuccess;
}

const void* VyxNodeUtils::GetMetaData(uint64_t frameNum, uint32_t tagId, uint32_t type,
                                      const VyxNodeInterface* pInterface, VYXHANDLE hSession) {
    if (!pInterface || !pInterface->pGetMetadata)
        return nullptr;
    VyxMetadataRequest req = {sizeof(VyxMetadataRequest), tagId, frameNum, type, hSession, nullptr};
    if (pInterface->pGetMetadata(&req) != VyxResultSuccess)
        return nullptr;
    return req.pData;
}

namespace camera_node_test {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.metadata.clear();
    s.vendorTags.clear();
    s.flushAnswers.clear();
    s.queries.clear();
    s.cacheOps.clear();
    s.flushQueries = 0;
}

void setMetadata(uint64_t frame, uint32_t tagId, const std::vector<uint8_t>& data) {
    locked([&](State& s) { s.metadata[{frame, tagId}] = data; });
}

void eraseMetadata(uint64_t frame, uint32_t tagId) {
    locked([&](State& s) { s.metadata.erase({frame, tagId}); });
}

void setVendorTag(const std::string& section, const std::string& tag, uint32_t id) {
    locked([&](State& s) { s.vendorTags[{section, tag}] = id; });
}

void setFlushAnswers(const std::vector<bool>& inProgress) {
    locked([&](State& s) { s.flushAnswers.assign(inProgress.begin(), inProgress.end()); });
}

std::vector<MetadataQuery> metadataQueries() {
    return locked([](State& s) { return s.queries; });
}

std::vector<CacheOp> cacheOps() {
    return locked([](State& s) { return s.cacheOps; });
}

int flushQueries() {
    return locked([](State& s) { return s.flushQueries; });
}

const VyxNodeInterface& stackInterface() {
    return kStackInterface;
}

} // namespace camera_node_test
