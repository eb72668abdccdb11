/* Host stand-in for the DSP SDK's system queries. */
#ifndef PLATFORM_JQA_SYS_H
#define PLATFORM_JQA_SYS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The DSP domain the code runs in: 0 on the host (the application DSP). */
int JQA_get_dsp_domain(void);

#ifdef __cplusplus
}
#endif

#endif
