// Host stand-in of the DSP RTOS over POSIX threads.
#include "nubo.h"
#include "nubo_host.h"
#include "nubo_poll.h"
#include "nubo_test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <limits.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Priority of threads the stand-in did not create (the process's main thread, say).
constexpr unsigned short kDefaultPriority = 128;

struct ThreadRecord {
    nubo_thread_t id = 0;
    pthread_t handle{};
    // The host scheduling class: the kernel's id (0 until the thread runs) and
    // whether a priority was set that the class must follow.
    std::mutex classLock;
    pid_t tid = 0;
    bool prioritySet = false;
    // Made at a priority of its own (a pool's worker): the class stays.
    bool keepsClass = false;
    char name[NUBO_THREAD_NAME_LEN] = {};
    std::atomic<unsigned short> priority{kDefaultPriority};
    int exitStatus = 0;
    bool created = false; // by nubo_thread_create, hence joinable
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;
};

struct Registry {
    std::mutex lock;
    std::map<nubo_thread_t, std::shared_ptr<ThreadRecord>> threads;
    nubo_thread_t nextId = 1;
};

Registry& registry() {
    static Registry* r = new Registry; // lives to process exit: threads may outlive statics
    return *r;
}

thread_local std::shared_ptr<ThreadRecord> tCurrent;

pid_t kernelTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Host scheduling classes. The RTOS orders threads by priority (a lower value
// is more urgent); a general-purpose host gives an unprivileged process only
// nice values above its own and the SCHED_BATCH policy. The library runs its
// frame thread and its shared pools at 188, the rest of its threads lower:
// each step above 188 is one nice level (capped at 19), and threads below the
// library's default priority (192: the mapper, the relocaliser, the mapper's
// task thread) also run as SCHED_BATCH, so that they never preempt on waking.
// Only nubo_thread_set_priority moves a thread between classes: the library's
// threads are all made at the default priority and set their own when they
// start, and the class of a new thread is always the process's own. A thread
// made at another priority is a pool's worker, whose priority changes only for
// the length of one job (its dispatcher's, then its own again): a class once
// lowered could not be raised again after the job, so a worker's class stays
// the one it was made in.
constexpr unsigned short kForegroundPriority = 188;
constexpr unsigned short kDefaultThreadPriority = 192;

struct BaseClass {
    int policy;
    int nice;
};

// The class of the thread that loads the stand-in: the process's own.
const BaseClass kBase = [] {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    const int policy = sched_getscheduler(0);
    return BaseClass{policy < 0 ? SCHED_OTHER : policy, errno != 0 ? 0 : nice};
}();

nubo_host::HostClass classOfPriority(unsigned priority) {
    nubo_host::HostClass c{kBase.policy, kBase.nice};
    if (priority > kForegroundPriority)
        c.nice = std::min(19, kBase.nice + int(std::min(priority - kForegroundPriority, 19u)));
    if (priority > kDefaultThreadPriority && kBase.policy == SCHED_OTHER)
        c.policy = SCHED_BATCH;
    return c;
}

bool atBaseClass() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    const int policy = sched_getscheduler(0);
    return errno != 0 || (nice == kBase.nice && policy == kBase.policy);
}

// Best effort: a host that refuses a class (an unprivileged process asking
// for a higher one) leaves the thread where it is; the priority read back is
// the one set either way.
void applyClass(pid_t tid, const nubo_host::HostClass& c) {
    sched_param none{};
    sched_setscheduler(tid, c.policy, &none);
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), c.nice);
}

// Starts threads for callers whose own class is lower than the process's: a
// new thread takes its creator's class, and could not come back up from it.
class Starter {
public:
    static Starter& get() {
        static Starter* s = new Starter; // lives to process exit, like the threads it starts
        return *s;
    }

    void run(const std::function<void()>& create) {
        std::unique_lock<std::mutex> g(mLock);
        Job job{&create, false};
        mJobs.push_back(&job);
        mWake.notify_one();
        mDone.wait(g, [&] { return job.done; });
    }

private:
    struct Job {
        const std::function<void()>* create;
        bool done;
    };

    Starter() : mThread([this] { serve(); }) { mThread.detach(); }

    void serve() {
        pthread_setname_np(pthread_self(), "nubo_starter");
        std::unique_lock<std::mutex> g(mLock);
        for (;;) {
            mWake.wait(g, [this] { return !mJobs.empty(); });
            Job* job = mJobs.front();
            mJobs.pop_front();
            (*job->create)();
            job->done = true;
            mDone.notify_all();
        }
    }

    std::mutex mLock;
    std::condition_variable mWake, mDone;
    std::deque<Job*> mJobs;
    std::thread mThread;
};

void createAtBaseClass(const std::function<void()>& create) {
    if (atBaseClass())
        create();
    else
        Starter::get().run(create);
}

void followPriority(ThreadRecord& rec, unsigned short priority) {
    const nubo_host::HostClass c = classOfPriority(priority);
    // The starter must exist before the first thread leaves the process's class.
    if (c.policy != kBase.policy || c.nice != kBase.nice)
        Starter::get();
    std::lock_guard<std::mutex> g(rec.classLock);
    rec.prioritySet = true;
    if (rec.tid != 0)
        applyClass(rec.tid, c);
}

// On the new thread: a priority set before it ran is followed now.
void startHostClass(ThreadRecord& rec) {
    std::lock_guard<std::mutex> g(rec.classLock);
    rec.tid = kernelTid();
    if (rec.prioritySet)
        applyClass(rec.tid, classOfPriority(rec.priority.load()));
}

std::shared_ptr<ThreadRecord> currentRecord() {
    if (!tCurrent) {
        auto rec = std::make_shared<ThreadRecord>();
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        rec->id = r.nextId++;
        rec->handle = pthread_self();
        rec->tid = kernelTid();
        pthread_getname_np(pthread_self(), rec->name, sizeof(rec->name));
        r.threads[rec->id] = rec;
        tCurrent = rec;
    }
    return tCurrent;
}

std::shared_ptr<ThreadRecord> findRecord(nubo_thread_t id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.threads.find(id);
    return it == r.threads.end() ? nullptr : it->second;
}

void* trampoline(void* p) {
    std::shared_ptr<ThreadRecord> rec = *static_cast<std::shared_ptr<ThreadRecord>*>(p);
    delete static_cast<std::shared_ptr<ThreadRecord>*>(p);
    startHostClass(*rec);
    tCurrent = rec;
    if (rec->name[0] != '\0')
        pthread_setname_np(pthread_self(), rec->name);
    rec->entry(rec->arg);
    return nullptr;
}

void copyName(char* dst, const char* src) {
    std::memset(dst, 0, NUBO_THREAD_NAME_LEN);
    if (src)
        std::memcpy(dst, src, strnlen(src, NUBO_THREAD_NAME_LEN - 1));
}

// Vector unit lock state.
struct Kpe {
    std::mutex lock;
    unsigned int units = 0;
    unsigned int held = 0;
    bool refused[2] = {false, false};
};
Kpe& kpe() {
    static Kpe* k = new Kpe;
    return *k;
}
thread_local bool tKpeHeld = false;

std::atomic<unsigned int> gMaxHwThreads{0};
std::atomic<unsigned int> gCondWaiters{0};
std::atomic<bool> gTicksFrozen{false};
std::atomic<unsigned long long> gFrozenTicks{0};

unsigned long long monotonicTicks() {
    static const auto start = std::chrono::steady_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // 19.2 ticks per microsecond: ns * 192 / 10000, split to stay inside 64 bits.
    unsigned long long n = static_cast<unsigned long long>(ns);
    return (n / 10000ull) * 192ull + (n % 10000ull) * 192ull / 10000ull;
}
std::atomic<nubo_sleep_hook_t> gSleepHook{nullptr};
std::atomic<void*> gSleepContext{nullptr};

} // namespace

extern "C" {

void nubo_thread_attr_init(nubo_thread_attr_t* attr) {
    if (!attr)
        return;
    std::memset(attr, 0, sizeof(*attr));
    attr->priority = kDefaultPriority;
}

void nubo_thread_attr_set_name(nubo_thread_attr_t* attr, const char* name) {
    if (attr)
        copyName(attr->name, name);
}

void nubo_thread_attr_set_priority(nubo_thread_attr_t* attr, unsigned short priority) {
    if (attr)
        attr->priority = priority;
}

void nubo_thread_attr_set_stack_size(nubo_thread_attr_t* attr, unsigned int size) {
    if (attr)
        attr->stack_size = size;
}

void nubo_thread_attr_set_stack_addr(nubo_thread_attr_t* attr, void* addr) {
    if (attr)
        attr->stack_addr = addr;
}

int nubo_thread_create(nubo_thread_t* id, nubo_thread_attr_t* attr, void (*entry)(void*), void* arg) {
    if (!id || !attr || !entry)
        return NUBO_EFAILED;
    auto rec = std::make_shared<ThreadRecord>();
    // The attribute's name may lack its NUL if a caller filled the record by hand.
    char name[NUBO_THREAD_NAME_LEN];
    std::memcpy(name, attr->name, NUBO_THREAD_NAME_LEN - 1);
    name[NUBO_THREAD_NAME_LEN - 1] = '\0';
    copyName(rec->name, name);
    rec->priority = attr->priority;
    rec->keepsClass = attr->priority != kDefaultThreadPriority;
    rec->entry = entry;
    rec->arg = arg;
    rec->created = true;

    pthread_attr_t pa;
    pthread_attr_init(&pa);
    // Run on the caller's stack when it is large enough for host code (sanitizers
    // reserve much of a stack); smaller DSP-sized stacks get a host stack instead.
    constexpr size_t kHostMinStack = 1u << 20;
    if (attr->stack_addr && attr->stack_size >= kHostMinStack) {
        uintptr_t base = reinterpret_cast<uintptr_t>(attr->stack_addr);
        uintptr_t aligned = (base + 63) & ~uintptr_t(63);
        size_t size = (attr->stack_size - (aligned - base)) & ~size_t(63);
        pthread_attr_setstack(&pa, reinterpret_cast<void*>(aligned), size);
    } else {
        pthread_attr_setstacksize(&pa, std::max<size_t>(attr->stack_size, kHostMinStack));
    }

    Registry& r = registry();
    std::unique_lock<std::mutex> g(r.lock);
    rec->id = r.nextId++;
    *id = rec->id; // written before the new thread can ask for it
    auto* handoff = new std::shared_ptr<ThreadRecord>(rec);
    int rc = 0;
    createAtBaseClass([&] { rc = pthread_create(&rec->handle, &pa, trampoline, handoff); });
    pthread_attr_destroy(&pa);
    if (rc != 0) {
        delete handoff;
        return NUBO_EFAILED;
    }
    r.threads[rec->id] = rec;
    return NUBO_EOK;
}

int nubo_thread_join(nubo_thread_t id, int* status) {
    std::shared_ptr<ThreadRecord> rec = findRecord(id);
    if (!rec || !rec->created || pthread_equal(rec->handle, pthread_self()))
        return NUBO_EFAILED;
    if (pthread_join(rec->handle, nullptr) != 0)
        return NUBO_EFAILED;
    if (status)
        *status = rec->exitStatus;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.threads.erase(id);
    return NUBO_EOK;
}

void nubo_thread_exit(int status) {
    currentRecord()->exitStatus = status;
    pthread_exit(nullptr);
}

nubo_thread_t nubo_thread_get_id(void) {
    return currentRecord()->id;
}

void nubo_thread_get_name(char* name, unsigned char max_len) {
    if (!name || max_len == 0)
        return;
    const char* src = currentRecord()->name;
    size_t n = std::min<size_t>(std::strlen(src), max_len - 1u);
    std::memcpy(name, src, n);
    name[n] = '\0';
}

int nubo_thread_get_priority(nubo_thread_t id) {
    std::shared_ptr<ThreadRecord> rec = id == nubo_thread_get_id() ? currentRecord() : findRecord(id);
    return rec ? static_cast<int>(rec->priority.load()) : NUBO_EFAILED;
}

int nubo_thread_set_priority(nubo_thread_t id, unsigned short priority) {
    std::shared_ptr<ThreadRecord> rec = id == nubo_thread_get_id() ? currentRecord() : findRecord(id);
    if (!rec)
        return NUBO_EFAILED;
    rec->priority = priority;
    if (!rec->keepsClass)
        followPriority(*rec, priority);
    return NUBO_EOK;
}

int nubo_sysenv_get_max_hw_threads(unsigned int* count) {
    if (!count)
        return NUBO_EFAILED;
    unsigned int n = gMaxHwThreads.load();
    if (n == 0)
        n = std::max(1u, std::thread::hardware_concurrency());
    *count = n;
    return NUBO_EOK;
}


void nubo_mutex_init(nubo_mutex_t* mutex) {
    pthread_mutex_init(&mutex->m, nullptr);
}
void nubo_mutex_destroy(nubo_mutex_t* mutex) {
    pthread_mutex_destroy(&mutex->m);
}
void nubo_mutex_lock(nubo_mutex_t* mutex) {
    if (nubo_host::pollUntil([mutex] { return pthread_mutex_trylock(&mutex->m) == 0; }))
        return;
    pthread_mutex_lock(&mutex->m);
}
void nubo_mutex_unlock(nubo_mutex_t* mutex) {
    pthread_mutex_unlock(&mutex->m);
}
int nubo_mutex_try_lock(nubo_mutex_t* mutex) {
    return pthread_mutex_trylock(&mutex->m) == 0 ? NUBO_EOK : NUBO_EFAILED;
}

void nubo_cond_init(nubo_cond_t* cond) {
    pthread_cond_init(&cond->c, nullptr);
}
void nubo_cond_destroy(nubo_cond_t* cond) {
    pthread_cond_destroy(&cond->c);
}
void nubo_cond_signal(nubo_cond_t* cond) {
    pthread_cond_signal(&cond->c);
}
void nubo_cond_broadcast(nubo_cond_t* cond) {
    pthread_cond_broadcast(&cond->c);
}
void nubo_cond_wait(nubo_cond_t* cond, nubo_mutex_t* mutex) {
    ++gCondWaiters;
    pthread_cond_wait(&cond->c, &mutex->m);
    --gCondWaiters;
}
int nubo_cond_wait_until(nubo_cond_t* cond, nubo_mutex_t* mutex, int64_t deadline_sec, long deadline_nsec) {
    // Nanoseconds outside one second are carried into the seconds: the host's
    // wait refuses them at once, which would read as a signal.
    timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline_sec + deadline_nsec / 1000000000L);
    ts.tv_nsec = deadline_nsec % 1000000000L;
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000L;
        --ts.tv_sec;
    }
    ++gCondWaiters;
    int rc = pthread_cond_timedwait(&cond->c, &mutex->m, &ts);
    --gCondWaiters;
    return rc == ETIMEDOUT ? NUBO_ETIMEDOUT : NUBO_EOK;
}

// The bits and the count change under the object's mutex but atomically, so
// that a polling waiter (nubo_poll.h) may watch them without it.
void nubo_signal_init(nubo_signal_t* signal) {
    pthread_mutex_init(&signal->m, nullptr);
    pthread_cond_init(&signal->c, nullptr);
    signal->bits = 0;
}
void nubo_signal_destroy(nubo_signal_t* signal) {
    pthread_cond_destroy(&signal->c);
    pthread_mutex_destroy(&signal->m);
}
unsigned int nubo_signal_wait(nubo_signal_t* signal, unsigned int mask, unsigned int /*attribute*/) {
    // The poll only watches; the bits are read under the mutex, which the
    // setter holds until its broadcast is done, so that a waiter may destroy
    // the signal once this returns.
    nubo_host::pollUntil([&] { return (__atomic_load_n(&signal->bits, __ATOMIC_ACQUIRE) & mask) != 0; });
    pthread_mutex_lock(&signal->m);
    while ((__atomic_load_n(&signal->bits, __ATOMIC_RELAXED) & mask) == 0)
        pthread_cond_wait(&signal->c, &signal->m);
    const unsigned int bits = __atomic_load_n(&signal->bits, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&signal->m);
    return bits;
}
unsigned int nubo_signal_get(nubo_signal_t* signal) {
    // A snapshot without the mutex, so that a spinning reader does not hold up the setters.
    return __atomic_load_n(&signal->bits, __ATOMIC_ACQUIRE);
}
void nubo_anysignal_set(nubo_signal_t* signal, unsigned int mask) {
    pthread_mutex_lock(&signal->m);
    __atomic_fetch_or(&signal->bits, mask, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&signal->c);
    pthread_mutex_unlock(&signal->m);
}
void nubo_anysignal_clear(nubo_signal_t* signal, unsigned int mask) {
    pthread_mutex_lock(&signal->m);
    __atomic_fetch_and(&signal->bits, ~mask, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&signal->m);
}


int nubo_sem_init_val(nubo_sem_t* sem, unsigned short value) {
    pthread_mutex_init(&sem->m, nullptr);
    pthread_cond_init(&sem->c, nullptr);
    sem->count = value;
    return NUBO_EOK;
}
int nubo_sem_destroy(nubo_sem_t* sem) {
    pthread_cond_destroy(&sem->c);
    pthread_mutex_destroy(&sem->m);
    return NUBO_EOK;
}
int nubo_sem_down(nubo_sem_t* sem) {
    // As for signals: the poll only watches, the count is taken under the mutex.
    nubo_host::pollUntil([sem] { return __atomic_load_n(&sem->count, __ATOMIC_ACQUIRE) > 0; });
    pthread_mutex_lock(&sem->m);
    while (__atomic_load_n(&sem->count, __ATOMIC_RELAXED) == 0)
        pthread_cond_wait(&sem->c, &sem->m);
    __atomic_fetch_sub(&sem->count, 1u, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&sem->m);
    return NUBO_EOK;
}
int nubo_sem_add(nubo_sem_t* sem, unsigned int n) {
    pthread_mutex_lock(&sem->m);
    __atomic_fetch_add(&sem->count, n, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&sem->c);
    pthread_mutex_unlock(&sem->m);
    return NUBO_EOK;
}

int nubo_timer_sleep(unsigned long long microseconds) {
    if (nubo_sleep_hook_t hook = gSleepHook.load()) {
        hook(microseconds, gSleepContext.load());
        return NUBO_EOK;
    }
    timespec ts;
    ts.tv_sec = static_cast<time_t>(microseconds / 1000000ull);
    ts.tv_nsec = static_cast<long>((microseconds % 1000000ull) * 1000ull);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return NUBO_EOK;
}

unsigned long long nubo_sysclock_get_hw_ticks(void) {
    return gTicksFrozen.load() ? gFrozenTicks.load() : monotonicTicks();
}

void nubo_test_set_ticks(unsigned long long ticks) {
    gFrozenTicks = ticks;
    gTicksFrozen = true;
}

void nubo_test_advance_ticks(unsigned long long ticks) {
    gFrozenTicks += ticks;
}

void nubo_test_release_ticks(void) {
    gTicksFrozen = false;
}

unsigned int nubo_kpe_get_units(void) {
    Kpe& k = kpe();
    std::lock_guard<std::mutex> g(k.lock);
    return (std::min(k.units, 255u) & 0xFFu) << 8;
}

int nubo_kpe_try_lock(unsigned int mode) {
    if (mode > 1)
        return NUBO_EFAILED;
    Kpe& k = kpe();
    std::lock_guard<std::mutex> g(k.lock);
    if (k.refused[mode])
        return NUBO_EFAILED;
    if (tKpeHeld)
        return NUBO_EOK;
    if (k.held >= k.units)
        return NUBO_EFAILED;
    ++k.held;
    tKpeHeld = true;
    return NUBO_EOK;
}

int nubo_kpe_get_lock_val(void) {
    return tKpeHeld ? 1 : 0;
}

int nubo_kpe_unlock(void) {
    if (!tKpeHeld)
        return NUBO_EFAILED;
    Kpe& k = kpe();
    std::lock_guard<std::mutex> g(k.lock);
    --k.held;
    tKpeHeld = false;
    return NUBO_EOK;
}

void nubo_test_set_kpe_units(unsigned int units) {
    Kpe& k = kpe();
    std::lock_guard<std::mutex> g(k.lock);
    k.units = units;
}

void nubo_test_refuse_kpe_mode(unsigned int mode, int refuse) {
    if (mode > 1)
        return;
    Kpe& k = kpe();
    std::lock_guard<std::mutex> g(k.lock);
    k.refused[mode] = refuse != 0;
}

unsigned int nubo_test_cond_waiters(void) {
    return gCondWaiters.load();
}

void nubo_test_set_max_hw_threads(unsigned int count) {
    gMaxHwThreads = count;
}

void nubo_test_set_sleep_hook(nubo_sleep_hook_t hook, void* context) {
    gSleepContext = context;
    gSleepHook = hook;
}

} // extern "C"

namespace nubo_host {

HostClass hostClassOf(unsigned short priority) {
    return classOfPriority(priority);
}

std::thread startThread(std::function<void()> body) {
    std::thread t;
    createAtBaseClass([&] { t = std::thread(std::move(body)); });
    return t;
}

} // namespace nubo_host

namespace {
constexpr uintptr_t kLifoPointerMask = (uintptr_t(1) << 48) - 1;
constexpr uintptr_t kLifoTagUnit = uintptr_t(1) << 48;

uintptr_t* lifoWord(void** head) {
    return reinterpret_cast<uintptr_t*>(head);
}
void** lifoLink(void* node) {
    return static_cast<void**>(node);
}
} // namespace

extern "C" {

void vorel_lifo_push(void** head, void* node) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(node);
    if (node == nullptr || (address & ~kLifoPointerMask) != 0)
        abort(); // a node the counted head cannot hold would corrupt the stack
    uintptr_t* word = lifoWord(head);
    uintptr_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    for (;;) {
        __atomic_store_n(lifoLink(node), reinterpret_cast<void*>(seen & kLifoPointerMask), __ATOMIC_RELAXED);
        const uintptr_t next = ((seen & ~kLifoPointerMask) + kLifoTagUnit) | address;
        if (__atomic_compare_exchange_n(word, &seen, next, true, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
            return;
    }
}

void* vorel_lifo_pop(void** head) {
    uintptr_t* word = lifoWord(head);
    uintptr_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    for (;;) {
        void* top = reinterpret_cast<void*>(seen & kLifoPointerMask);
        if (top == nullptr)
            return nullptr;
        void* link = __atomic_load_n(lifoLink(top), __ATOMIC_RELAXED);
        // The tag is kept, so a push and pop of the same node in between changes the word.
        const uintptr_t next = (seen & ~kLifoPointerMask) | reinterpret_cast<uintptr_t>(link);
        if (__atomic_compare_exchange_n(word, &seen, next, true, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE))
            return top;
    }
}

void vorel_pause(void) {
    // A spinner shares its core with whatever the host runs there, perhaps
    // the thread it waits for: every 16th step gives the core up.
    static thread_local unsigned steps = 0;
    if (++steps % 16 == 0) {
        sched_yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

unsigned int vorel_available_stack(void) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    void* limit = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &limit, &size);
    pthread_attr_destroy(&attr);
    char here;
    const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
    const uintptr_t low = reinterpret_cast<uintptr_t>(limit);
    return sp > low ? static_cast<unsigned int>(sp - low) : 0;
}

} // extern "C"
