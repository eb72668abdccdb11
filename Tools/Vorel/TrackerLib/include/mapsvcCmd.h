// The map and anchor interface of the DSP library: its wire records and the
// entry functions its dispatcher calls (same result rules as tracker_6dof).
#pragma once

#include "remote_call.h"

#include <cstddef>
#include <cstdint>

extern "C" {

// With alignment 1 and a size of exactly 36, the field after an id in mapsvcCmd_anchor starts at
// offset 36 with no padding. Printing or comparing uuid needs the explicit length 36, as a string
// function would run on into the bytes that follow.
struct mapsvcCmd_anchor_id {
    char uuid[36];  // the UUID text; no terminating zero
};

struct mapsvcCmd_location {
    float rotation[9];
    float translation[3];
};

struct mapsvcCmd_anchor {
    mapsvcCmd_anchor_id id;
    uint32_t revision;
    float rotation[9];
    float translation[3];
};

// The array has a fixed size, so the record takes 8 + 100 * 88 = 8808 bytes however few entries
// num_anchors announces. Changing the 100 changes the wire format on both sides of the call.
struct mapsvcCmd_anchordata {
    uint32_t revision;
    int32_t num_anchors;
    mapsvcCmd_anchor anchors[100];
};

int mapsvcCmd_open(const char* uri, remote_handle64* handle);
int mapsvcCmd_close(remote_handle64 handle);
int mapsvcCmd_add_anchor(remote_handle64 h, int* successful, mapsvcCmd_anchor_id* anchor_id,
                         const mapsvcCmd_location* loc);
int mapsvcCmd_remove_anchor(remote_handle64 h, int* successful, const mapsvcCmd_anchor_id* anchor_id);
int mapsvcCmd_get_anchors(remote_handle64 h, int* successful, mapsvcCmd_anchordata* anchors);
// The capacity goes in by value as fmap_bufferLen and the size comes back through
// fmap_buffer_size, so the two must not be mixed up.
int mapsvcCmd_save_anchor(remote_handle64 h, int* successful, const mapsvcCmd_anchor_id* anchor_id,
                          uint8_t* fmap_buffer, int fmap_bufferLen, int* fmap_buffer_size);
int mapsvcCmd_load_anchor(remote_handle64 h, int* successful, const mapsvcCmd_anchor_id* anchor_id,
                          const uint8_t* fmap_buffer, int fmap_bufferLen, const mapsvcCmd_location* current_pose);
int mapsvcCmd_load_map(remote_handle64 h, int* successful, const uint8_t* fmap_buffer, int fmap_bufferLen);
int mapsvcCmd_save_map(remote_handle64 h, int* successful, uint8_t* fmap_buffer, int fmap_bufferLen,
                       int* fmap_buffer_size);

// The scalars word packs the method number and the count of each argument kind. Invocation in
// SkelSupport.h indexes args in the order input buffers, output buffers, input handles, output
// handles.
int mapsvcCmd_skel_handle_invoke(remote_handle64 handle, uint32_t scalars, remote_arg* args);

} // extern "C"

static_assert(sizeof(mapsvcCmd_anchor_id) == 36 && alignof(mapsvcCmd_anchor_id) == 1, "remote-call layout");
static_assert(sizeof(mapsvcCmd_location) == 48 && offsetof(mapsvcCmd_location, translation) == 36,
              "remote-call layout");
static_assert(sizeof(mapsvcCmd_anchor) == 88 && offsetof(mapsvcCmd_anchor, revision) == 36 &&
                  offsetof(mapsvcCmd_anchor, rotation) == 40 && offsetof(mapsvcCmd_anchor, translation) == 76,
              "remote-call layout");
static_assert(sizeof(mapsvcCmd_anchordata) == 8808 && offsetof(mapsvcCmd_anchordata, anchors) == 8,
              "remote-call layout");
