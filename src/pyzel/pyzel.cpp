#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyzel/pyzel.h"

#include <algorithm>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace vezor::pyzel {

// ---------------------------------------------------------------------------------------
// Start-up: runs once, on the thread that loads the shared object, before the loader
// returns. Every exported function still waits for it, so that a call that could come
// earlier (from another library's load-time code) runs or joins it instead of failing.
// Running it on the loading thread starts no thread: a single-threaded process stays one,
// and so needs neither the registry's lock nor atomic reference counts.

std::atomic<bool> startupDone{false};

namespace {
std::once_flag startOnce;

__attribute__((constructor)) void startOnLoad() { awaitStartup(); }
}  // namespace

void awaitStartupSlow() {
    std::call_once(startOnce, [] {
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

void wrongType(GoHandle h, const Var& found, const Type& want) {
    raise(Fault::Type, "handle %lld is a %s, not a %s", static_cast<long long>(h), found.type->name,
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
    std::memcpy(out, s, n);
    out[n] = '\0';
    return out;
}

std::string textIn(const char* s) {
    if (!s) return {};
    size_t n = std::strlen(s);
    if (n >= kMaxText)
        raise(Fault::Value, "text of %zu bytes is too long; texts are limited to %zu bytes", n,
              kMaxText - 1);
    return std::string(s, n);
}

// ---------------------------------------------------------------------------------------
// Background tasks: a fixed set of worker threads, started with the first task. The pool is
// never destroyed, so a process may exit with tasks still queued.

namespace {
struct Pool {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool running = false;

    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock guard(lock);
                ready.wait(guard, [&] { return !tasks.empty(); });
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }
};

Pool* pool = nullptr;  // created with the first task, under poolOnce

// A child of fork() has none of the workers: it starts with a pool of its own. The old
// one is left as it is, since a worker may have held its lock at the fork.
std::once_flag poolOnce;
void newPool() { pool = new Pool; }
}  // namespace

void background(std::function<void()> task) {
    std::call_once(poolOnce, [] {
        newPool();
        pthread_atfork(nullptr, nullptr, newPool);
    });
    Pool* p = pool;
    std::lock_guard guard(p->lock);
    if (!p->running) {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        for (unsigned i = 0; i < n; ++i) std::thread([p] { p->work(); }).detach();
        p->running = true;
    }
    p->tasks.push_back(std::move(task));
    p->ready.notify_one();
}

// ---------------------------------------------------------------------------------------
// The core operations

void goPyInit() {}

long long loadProject(const char* projectFolder) {
    std::string folder = projectFolder ? projectFolder : "";
    return registerRecord(std::make_shared<zel::ZelProject>(zel::LoadProject(folder)));
}

namespace {
// The receiver of a compile operation: empty for a nil or unknown handle, a caller error
// for a value that is not an R.
template <class R>
std::shared_ptr<R> receiver(GoHandle h, const char* typeName) {
    std::string error;
    Var v = gopyh::VarFromHandleTry(h, typeName, &error);
    return v ? asRecord<R>(h, v) : nullptr;
}

// The model behind the receiver of a model-interface operation, or empty.
Var modelReceiver(GoHandle h, base::IZelModel*& model) {
    std::string error;
    Var v = gopyh::VarFromHandleTry(h, "base.IZelModel", &error);
    if (!v) return v;
    void* p = v.type->as ? v.type->as(&typeId<base::IZelModel>, v.ptr.get()) : nullptr;
    if (!p) wrongType(h, v, modelType);
    model = static_cast<base::IZelModel*>(p);
    return v;
}

void failed(const std::string& text) { report(Fault::Runtime, text.c_str()); }
}  // namespace

void projectCompile(long long handle, char goRun) {
    auto project = receiver<zel::ZelProject>(handle, "*zel.ZelProject");
    if (!project) return;
    if (!goRun) return project->Compile();
    background([copy = *project] { copy.Compile(); });
}

void entityFeaturesCompile(long long handle, long long zelContext, char goRun) {
    auto model = receiver<features::EntityFeaturesModel>(handle, "*features.EntityFeaturesModel");
    if (!model) return;
    base::ZelContext context = *recordNeed<base::ZelContext>(zelContext);
    if (!goRun) return model->Compile(context);
    background([copy = *model, context] { copy.Compile(context); });
}

char* modelCompile(long long handle, long long zelContext) {
    base::IZelModel* model = nullptr;
    Var keep = modelReceiver(handle, model);
    if (!keep) return textOut("", 0);
    base::ZelContext context = *recordNeed<base::ZelContext>(zelContext);
    Error err = model->Compile(context);
    char* text = textOut(err ? *err : std::string());
    if (err) failed(*err);
    return text;
}

long long modelGetInputs(long long handle) {
    base::IZelModel* model = nullptr;
    Var keep = modelReceiver(handle, model);
    if (!keep) return -1;
    auto [inputs, err] = model->GetInputs();
    if (err) return failed(*err), -1;
    return registerSeq<E_base_ZelModel>(std::make_shared<Slice<base::ZelModel>>(std::move(inputs)));
}

char* modelGetSql(long long handle) {
    base::IZelModel* model = nullptr;
    Var keep = modelReceiver(handle, model);
    if (!keep) return textOut("", 0);
    auto [sql, err] = model->GetSql();
    if (err) return failed(*err), textOut("", 0);
    return textOut(sql);
}

long long modelRun(long long handle, long long zelContext, long long seqNo) {
    base::IZelModel* model = nullptr;
    Var keep = modelReceiver(handle, model);
    if (!keep) return -1;
    base::ZelContext context = *recordNeed<base::ZelContext>(zelContext);
    auto [material, err] = model->Run(context, seqNo);
    if (err) return failed(*err), -1;
    return registerRecord(std::make_shared<base::ZelMaterial>(std::move(material)));
}

}  // namespace vezor::pyzel
