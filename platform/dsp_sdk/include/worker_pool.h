/*
 * Host stand-in for the DSP SDK's worker-pool library and its vision worker
 * pool ("tolvak").
 *
 * A job {function, argument} handed to a pool runs exactly once on one of the
 * pool's threads. A sync token counts job-done reports: its wait returns once
 * as many reports arrived as the token was initialised with. Tokens hold no
 * resources, so they need no destroy and may be re-initialised once idle.
 *
 * Both pools start their threads on first use (4 each; tests change the count
 * through dsp_sdk_test.h). Every call may be made from any thread.
 */
#ifndef PLATFORM_WORKER_POOL_H
#define PLATFORM_WORKER_POOL_H

#ifdef __cplusplus
extern "C" {
#endif

#define WORKER_POOL_EOK 0
#define WORKER_POOL_EFAILED (-1)

typedef struct {
    void (*fptr)(void* dptr);
    void* dptr;
} worker_pool_job_t;

typedef struct {
    unsigned int remaining; /* reports still awaited; read and written by the pool only */
} worker_synctoken_t;

typedef void* worker_pool_context_t; /* null: the default pool */

/* Queues the job on the pool; -1 for a job without function or an unknown pool. */
int worker_pool_submit(worker_pool_context_t context, worker_pool_job_t job);
void worker_pool_synctoken_init(worker_synctoken_t* token, unsigned int njobs);
void worker_pool_synctoken_jobdone(worker_synctoken_t* token);
void worker_pool_synctoken_wait(worker_synctoken_t* token);

/* The vision worker pool: its own threads, the same contract. */
typedef worker_pool_job_t tolvak_worker_pool_job_t;
typedef worker_synctoken_t tolvak_worker_pool_synctoken_t;

int tolvak_worker_pool_submit(tolvak_worker_pool_job_t job);
void tolvak_worker_pool_synctoken_init(tolvak_worker_pool_synctoken_t* token, unsigned int njobs);
void tolvak_worker_pool_synctoken_jobdone(tolvak_worker_pool_synctoken_t* token);
void tolvak_worker_pool_synctoken_wait(tolvak_worker_pool_synctoken_t* token);

#ifdef __cplusplus
}
#endif

#endif
