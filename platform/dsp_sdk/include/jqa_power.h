/* Host stand-in for the DSP SDK's clock and power voting. */
#ifndef PLATFORM_JQA_POWER_H
#define PLATFORM_JQA_POWER_H

#ifdef __cplusplus
extern "C" {
#endif

#define JQA_POWER_REQUEST_SIZE 120

/* Request types: the first byte of a request. */
enum {
    JQA_power_set_vector_unit = 2,
    JQA_power_set_DCVS_v2 = 7,
    JQA_power_set_DCVS_v3 = 12
};

/* A request as the SDK takes it: the type in byte 0, the rest laid out per type. */
typedef struct {
    unsigned char bytes[JQA_POWER_REQUEST_SIZE];
} JQA_power_request_t;

/* 0 when the request was taken; -1 for a null request or an unknown type. */
int JQA_power_set(void* context, const JQA_power_request_t* request);

#ifdef __cplusplus
}
#endif

#endif
