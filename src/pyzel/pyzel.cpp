#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyzel/pyzel.h"

#include <algorithm>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vezor::pyzel {

// ---------------------------------------------------------------------------------------
// Start-up: runs once, on the thread that loads the shared object, before the loader
// returns. Every exported function still waits for it, so that a call that could come
// earlier (from another library's load-time code) runs or joins it instead of failing.
// Running it on the loading thread starts no thread: a single-threaded process stays one,
// and so needs neither the registry's lock nor atomic reference counts.
//
// Start-up that fails (no memory) is left incomplete: loading goes on, and every exported
// call runs start-up again before its work; a call whose start-up fails once more reports
// the failure as its own and does nothing else. Once a run has completed, it stays complete.

std::atomic<bool> startupDone{false};

namespace {
std::once_flag startOnce;
void startPool();

__attribute__((constructor)) void startOnLoad() {
    // Nothing may leave a load-time constructor: an exception here would end the process
    // in the middle of an import. The failure is met again, and reported, by the first call.
    try {
        awaitStartup();
    } catch (...) {
    }
}
}  // namespace

// A fork() that lands while another thread runs start-up gives a child in which that run
// never finishes; the once-only state then lets the child's first call run start-up anew,
// and every step below starts over from nothing rather than from what the other thread left.
void awaitStartupSlow() {
    std::call_once(startOnce, [] {
        startPool();
        gopyh::initTrace();
        zel::init();
        startupDone.store(true, std::memory_order_release);
    });
}

// ---------------------------------------------------------------------------------------
// Errors

namespace {
// Whether the calling thread holds the interpreter lock, decided from the thread state that
// the interpreter has attached as the running one. Neither Py_IsInitialized() (0 while the
// interpreter shuts down and still runs __del__ methods) nor PyGILState_Check() (always 1
// once a sub-interpreter has existed) tells it. Up to 3.11 the running thread state is one
// process-wide value, the state of whichever thread holds the lock, so its owner is
// compared with the calling thread; from 3.12 it is per thread and empty unless attached.
bool holdsInterpreterLock() {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* running = PyThreadState_GetUnchecked();
#else
    PyThreadState* running = _PyThreadState_UncheckedGet();
#endif
    if (!running) return false;
    // The thread's own state in the main interpreter; a sub-interpreter's state is told by
    // the thread it is bound to.
    if (running == PyGILState_GetThisThreadState()) return true;
    return running->thread_id == PyThread_get_thread_ident();
}
}  // namespace

void report(Fault fault, const char* message) {
    if (holdsInterpreterLock()) {
        PyObject* type = PyExc_RuntimeError;
        switch (fault) {
            case Fault::Type: type = PyExc_TypeError; break;
            case Fault::Value: type = PyExc_ValueError; break;
            case Fault::Index: type = PyExc_IndexError; break;
            case Fault::Memory: type = PyExc_MemoryError; break;
            case Fault::Runtime: type = PyExc_RuntimeError; break;
        }
        PyErr_SetString(type, message);
        return;
    }
    std::fprintf(stderr, "_vezor: fatal error: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

void wrongType(GoHandle h, const Type* found, const Type& want) {
    raise(Fault::Type, "handle %lld is a %s, not a %s", static_cast<long long>(h), found->name,
          want.name);
}

void missing(GoHandle h, const Type& want) {
    raise(Fault::Value, "handle %lld is %s; a %s is needed", static_cast<long long>(h),
          h < 1 ? "nil" : "not registered", want.name);
}

void indexError(GoHandle h, const Type& t, long long idx, int64_t len) {
    raise(Fault::Index, "index %lld out of range for handle %lld, a %s of length %lld", idx,
          static_cast<long long>(h), t.name, static_cast<long long>(len));
}

// ---------------------------------------------------------------------------------------
// Texts

char* textOut(const char* s, size_t n) {
    if (n >= kMaxText) raise(Fault::Value, "text of %zu bytes is too long to hand out", n);
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) throw std::bad_alloc();
    if (n) std::memcpy(out, s, n);  // the empty text may have no bytes at all
    out[n] = '\0';
    return out;
}

std::string_view textView(const char* s) {
    if (!s) return {};
    size_t n = std::strlen(s);
    if (n >= kMaxText)
        raise(Fault::Value, "text of %zu bytes is too long; texts are limited to %zu bytes", n,
              kMaxText - 1);
    return std::string_view(s, n);
}

vezor::String textIn(const char* s) { return vezor::String(textView(s)); }

// ---------------------------------------------------------------------------------------
// Background tasks: at most `wanted` worker threads, started when tasks come and ended when
// they have waited for one for kIdle: a process that handed out compiles once is back to its
// own threads a moment later (so a later fork() copies no idle thread, and an interpreter that
// warns about forking a multi-threaded process has nothing to warn about). The pool is never
// destroyed, so a process may exit with tasks still queued.

namespace {
constexpr std::chrono::milliseconds kIdle{1000};

struct Pool {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    const unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    unsigned workers = 0;  // running, idle ones included
    unsigned idle = 0;     // waiting for a task

    void work() {
        std::unique_lock guard(lock);
        for (;;) {
            ++idle;
            bool got = ready.wait_for(guard, kIdle, [&] { return !tasks.empty(); });
            --idle;
            if (!got) {
                --workers;  // the thread ends: a later task starts another
                return;
            }
            std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            guard.unlock();
            task();
            task = nullptr;  // what the task holds goes before the lock is taken again
            guard.lock();
        }
    }

    // Makes sure a worker takes the task just queued: an idle one is woken, or one more is
    // started while there are fewer than `wanted`, as far as the system lets it (a task
    // beyond them waits for a busy worker). The caller holds `lock`.
    void assign() {
        if (idle >= tasks.size()) {
            ready.notify_one();
            return;
        }
        if (workers >= wanted) return;
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error&) {
            return;  // no thread to be had now; tried again with the next task
        }
        ++workers;
    }
};

// The pool of this process. It is made during start-up, before any task can be given to
// it, so that its creation needs no once-only state of its own. A child of fork() has none
// of the parent's workers, and a worker or a caller may have held the pool's lock at the
// fork: the child starts with a fresh pool and leaves the parent's one as it was.
std::atomic<Pool*> pool{nullptr};

void freshPool() { pool.store(new Pool, std::memory_order_release); }

void startPool() {
    if (pool.load(std::memory_order_acquire)) return;  // a run of start-up that failed later
    freshPool();
    if (pthread_atfork(nullptr, nullptr, freshPool) != 0) {
        pool.store(nullptr, std::memory_order_release);
        throw std::bad_alloc();
    }
}
}  // namespace

// When not a single worker runs and none can be started (the system is out of threads or
// memory), the task runs on the calling thread: a compile does nothing that the caller could
// wait for, so the caller sees the same as with a worker.
void background(std::function<void()> task) {
    gopyh::Leave();
    Pool* p = pool.load(std::memory_order_acquire);
    std::unique_lock guard(p->lock);
    p->tasks.push_back(std::move(task));
    p->assign();
    if (p->workers == 0) {
        task = std::move(p->tasks.back());
        p->tasks.pop_back();
        guard.unlock();
        task();
    }
}

// ---------------------------------------------------------------------------------------
// The core operations

void goPyInit() {}

long long loadProject(const char* projectFolder) {
    std::string folder = projectFolder ? projectFolder : "";
    return registerRecord(std::make_shared<zel::ZelProject>(zel::LoadProject(folder)));
}

namespace {
// The receiver of a compile operation, a reference of its own: empty for a nil or unknown
// handle, a caller error for a value that is not an R.
template <class R>
std::shared_ptr<R> receiver(GoHandle h) {
    Held<R> r = recordPtr<R>(h);
    return r ? r.share(r.ptr) : nullptr;
}

// The model behind the receiver of a model-interface operation, a reference of its own, or
// empty.
std::shared_ptr<base::IZelModel> modelReceiver(GoHandle h) {
    gopyh::Ref v = gopyh::Lookup(h);
    if (!v) return nullptr;
    void* p = v.type->as ? v.type->as(&typeId<base::IZelModel>, v.ptr) : nullptr;
    if (!p) wrongType(h, v.type, modelType);
    return std::static_pointer_cast<base::IZelModel>(v.share(p));
}

// The operations run on references of their own, outside the registry: they may take time,
// and a failure is reported to Python, which must not be called from inside.
void failed(const std::string& text) { report(Fault::Runtime, text.c_str()); }
}  // namespace

void projectCompile(long long handle, char goRun) {
    auto project = receiver<zel::ZelProject>(handle);
    if (!project) return;
    if (!goRun) return gopyh::Leave(), project->Compile();
    // The copy is made inside the registry, as one version of the receiver: it reads fields
    // that other threads may replace.
    background([copy = copyWhole(*project)] { copy.Compile(); });
}

void entityFeaturesCompile(long long handle, long long zelContext, char goRun) {
    auto model = receiver<features::EntityFeaturesModel>(handle);
    if (!model) return;
    base::ZelContext context = *recordNeed<base::ZelContext>(zelContext);
    if (!goRun) return gopyh::Leave(), model->Compile(context);
    // The copy is made inside the registry, as one version of the receiver: it reads fields
    // that other threads may replace.
    background([copy = copyWhole(*model), context] { copy.Compile(context); });
}

char* modelCompile(long long handle, long long zelContext) {
    auto model = modelReceiver(handle);
    if (!model) return textOut("", 0);
    base::ZelContext context = *recordNeed<base::ZelContext>(zelContext);
    gopyh::Leave();
    Error err = model->Compile(context);
    char* text = textOut(err ? *err : std::string());
    if (err) failed(*err);
    return text;
}

long long modelGetInputs(long long handle) {
    auto model = modelReceiver(handle);
    gopyh::Leave();
    if (!model) return -1;
    auto [inputs, err] = model->GetInputs();
    if (err) return failed(*err), -1;
    return registerSeq<E_base_ZelModel>(std::make_shared<Slice<base::ZelModel>>(std::move(inputs)));
}

char* modelGetSql(long long handle) {
    auto model = modelReceiver(handle);
    gopyh::Leave();
    if (!model) return textOut("", 0);
    auto [sql, err] = model->GetSql();
    if (err) return failed(*err), textOut("", 0);
    return textOut(sql);
}

long long modelRun(long long handle, long long zelContext, long long seqNo) {
    auto model = modelReceiver(handle);
    if (!model) return -1;
    base::ZelContext context = *recordNeed<base::ZelContext>(zelContext);
    gopyh::Leave();
    auto [material, err] = model->Run(context, seqNo);
    if (err) return failed(*err), -1;
    return registerRecord(std::make_shared<base::ZelMaterial>(std::move(material)));
}

}  // namespace vezor::pyzel
