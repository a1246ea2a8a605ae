"""Core operations through handles: loading a project, the two compiles and the model interface."""
import os
import textwrap

import pytest

import _vezor as v

CTORS = [name for name in vars(v) if name.endswith("_CTor") and not name.startswith("Slice_")]
assert len(CTORS) == 24


class Boom:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


GO_RUN_VALUES = [False, True, 0, 1, 2, -1, [], [0], "", "x", None, object(), 0.0]


def snapshot(folder):
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.stat(path)
            out[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    st = os.stat(folder)
    return out, st.st_mtime_ns


# --- zel_LoadProject ---------------------------------------------------------------------


def test_load_project_returns_new_projects_and_touches_no_file(tmp_path):
    (tmp_path / "zel_project.yaml").write_text("name: p\n")
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "m.sql").write_text("select 1")
    before = snapshot(tmp_path)
    cwd_before = sorted(os.listdir("."))
    n = v.NumHandles()
    handles = [
        v.zel_LoadProject(""),
        v.zel_LoadProject(str(tmp_path / "does" / "not" / "exist")),
        v.zel_LoadProject(str(tmp_path)),
        v.zel_LoadProject(str(tmp_path)),
        v.zel_LoadProject("Grüße/東京"),
    ]
    assert v.NumHandles() == n + len(handles)
    assert handles == sorted(handles) and len(set(handles)) == len(handles) and handles[0] >= 1
    assert snapshot(tmp_path) == before
    assert sorted(os.listdir(".")) == cwd_before
    # Each handle names a project: a project's operation takes it, a record accessor does not.
    for h in handles:
        v.zel_ZelProject_Compile(h, False)
        with pytest.raises(TypeError):
            v.features_MacroDeclaration_Macro_Get(h)


@pytest.mark.parametrize("arg, error", [(5, TypeError), (None, TypeError), (b"p", TypeError), ("a\0b", ValueError)])
def test_load_project_argument_errors_register_nothing(arg, error):
    n = v.NumHandles()
    with pytest.raises(error):
        v.zel_LoadProject(arg)
    assert v.NumHandles() == n


# --- the two compile operations ----------------------------------------------------------


def compile_project(h, go_run, ctx=None):
    return v.zel_ZelProject_Compile(h, go_run)


def compile_model(h, go_run, ctx=None):
    return v.features_EntityFeaturesModel_Compile(h, v.base_ZelContext_CTor() if ctx is None else ctx, go_run)


COMPILES = pytest.mark.parametrize(
    "compile_, ctor",
    [(compile_project, v.zel_ZelProject_CTor), (compile_model, v.features_EntityFeaturesModel_CTor)],
    ids=["project", "entity_features"],
)


@COMPILES
@pytest.mark.parametrize("go_run", GO_RUN_VALUES, ids=repr)
def test_compile_takes_any_truth_value(compile_, ctor, go_run):
    r = ctor()
    n = v.NumHandles()
    ctx = v.base_ZelContext_CTor()
    assert compile_(r, go_run, ctx) is None
    assert v.NumHandles() == n + 1


@COMPILES
def test_compile_with_failing_truth_test_raises_it_before_any_work(compile_, ctor):
    # With a receiver of the wrong type, any call into the library would raise TypeError.
    for receiver in (ctor(), v.Slice_int64_CTor()):
        with pytest.raises(ZeroDivisionError, match="no truth here"):
            compile_(receiver, Boom(), 0)


@COMPILES
@pytest.mark.parametrize("go_run", [False, True])
def test_compile_of_unknown_receiver_does_nothing(compile_, ctor, go_run, unknown_handle):
    contexts = [0, -1, v.Slice_int64_CTor(), v.zel_ZelProject_CTor(), v.base_ZelContext_CTor()]
    n = v.NumHandles()
    for ctx in contexts:  # the context is not looked at
        assert compile_(unknown_handle, go_run, ctx) is None
    assert v.NumHandles() == n


@COMPILES
@pytest.mark.parametrize("go_run", [False, True])
def test_compile_of_wrong_type_receiver_is_a_type_error(compile_, ctor, go_run):
    wrong = [v.base_ZelContext_CTor(), v.identity_IdStitchingModel_CTor(), v.base_BaseZelModel_CTor(),
             v.Slice_int64_CTor(), v.Slice_base_ZelModel_CTor()]
    wrong.append(v.features_EntityFeaturesModel_CTor() if ctor is v.zel_ZelProject_CTor else v.zel_ZelProject_CTor())
    ctx = v.base_ZelContext_CTor()
    n = v.NumHandles()
    for receiver in wrong:
        with pytest.raises(TypeError):
            compile_(receiver, go_run, ctx)
    assert v.NumHandles() == n


@pytest.mark.parametrize("go_run", [False, True])
def test_entity_features_compile_needs_a_context(go_run, unknown_handle):
    e = v.features_EntityFeaturesModel_CTor()
    wrong = [v.zel_ZelProject_CTor(), v.base_ZelModel_CTor(), e, v.Slice_int64_CTor()]
    n = v.NumHandles()
    with pytest.raises(ValueError):
        v.features_EntityFeaturesModel_Compile(e, unknown_handle, go_run)
    for ctx in wrong:
        with pytest.raises(TypeError):
            v.features_EntityFeaturesModel_Compile(e, ctx, go_run)
    # The receiver is checked before the context.
    with pytest.raises(TypeError):
        v.features_EntityFeaturesModel_Compile(v.zel_ZelProject_CTor(), unknown_handle, go_run)
    assert v.NumHandles() == n + 1


def test_many_background_compiles_then_release_the_records():
    p = v.zel_ZelProject_CTor()
    e = v.features_EntityFeaturesModel_CTor()
    ctx = v.base_ZelContext_CTor()
    inputs = v.features_EntityFeaturesModel_Inputs_Get(e)
    item = v.identity_IdStitchingModelInput_CTor()
    for _ in range(3):
        v.Slice_identity_IdStitchingModelInput_append(inputs, item)
    for h in (p, e, ctx):
        v.IncRef(h)
    n = v.NumHandles()
    for i in range(3000):
        v.zel_ZelProject_Compile(p, True)
        v.features_EntityFeaturesModel_Compile(e, ctx, True)
        if i % 500 == 0:  # the tasks share the sequence storage being appended to here
            v.Slice_identity_IdStitchingModelInput_append(inputs, item)
    for h in (p, e, ctx):
        v.DecRef(h)
    assert v.NumHandles() == n - 3
    assert v.Slice_identity_IdStitchingModelInput_len(inputs) == 9
    v.zel_ZelProject_Compile(p, True)  # now unknown: nothing happens
    v.features_EntityFeaturesModel_Compile(e, 0, True)


def test_process_exits_cleanly_with_background_compiles_queued(run_child):
    code = textwrap.dedent(
        """
        import _vezor as v
        p = v.zel_ZelProject_CTor()
        e = v.features_EntityFeaturesModel_CTor()
        ctx = v.base_ZelContext_CTor()
        for _ in range(20000):
            v.zel_ZelProject_Compile(p, True)
            v.features_EntityFeaturesModel_Compile(e, ctx, True)
        v.IncRef(p); v.DecRef(p)
        print("done", flush=True)
        """
    )
    for _ in range(2):
        proc = run_child(code)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "done\n", "")



def test_forked_child_keeps_working_while_the_parent_runs_threads(run_child):
    # Forks while worker threads and other Python threads are busy with the library: the
    # child has none of those threads, and its registry and background work must still
    # serve it.
    code = textwrap.dedent(
        """
        import os, signal, threading, warnings
        import _vezor as v
        # Newer interpreters warn about forking a multi-threaded process; that is the point.
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        p = v.zel_ZelProject_CTor()
        stop = False
        def busy():
            s = v.Slice_int64_CTor()
            while not stop:
                v.Slice_int64_append(s, 1)
                v.zel_ZelProject_Compile(p, True)
        threads = [threading.Thread(target=busy) for _ in range(4)]
        for t in threads:
            t.start()
        codes = []
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                signal.alarm(20)  # a child stuck on a lock held at the fork dies
                s = v.Slice_string_CTor()
                v.Slice_string_append(s, "child")
                for _ in range(1000):
                    v.zel_ZelProject_Compile(p, True)
                os._exit(0 if v.Slice_string_elem(s, 0) == "child" else 1)
            codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        stop = True
        for t in threads:
            t.join()
        print(codes == [0] * 20, flush=True)
        """
    )
    proc = run_child(code)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True\n", "")

def test_background_workers_end_when_idle_so_a_later_fork_finds_one_thread(run_child):
    # Compiles in the background start workers; once they have waited about a second for
    # work they end, so the process is back to its own thread and a fork then draws no
    # "multi-threaded" warning (warnings are errors here). The child's pool works the same.
    code = textwrap.dedent(
        """
        import os, time, warnings
        import _vezor as v
        def threads():
            return len(os.listdir("/proc/self/task"))
        def settled(limit=30):  # the workers wait a second for work; a loaded machine, longer
            start = time.monotonic()
            while threads() > 1 and time.monotonic() - start < limit:
                time.sleep(0.02)
            return threads()
        assert threads() == 1
        p = v.zel_ZelProject_CTor()
        for _ in range(2000):
            v.zel_ZelProject_Compile(p, True)
        busy = threads()
        after = settled()
        warnings.simplefilter("error")
        pid = os.fork()
        if pid == 0:
            v.zel_ZelProject_Compile(p, True)
            started = threads()
            os._exit(0 if (started, settled()) == (2, 1) else 1)
        child = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        print(busy > 1, after, child, flush=True)
        """
    )
    proc = run_child(code)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True 1 0\n", "")


# --- the model interface -----------------------------------------------------------------

IZEL = [
    ("Compile", lambda h, ctx: v.base_IZelModel_Compile(h, ctx), ""),
    ("GetInputs", lambda h, ctx: v.base_IZelModel_GetInputs(h), -1),
    ("GetSql", lambda h, ctx: v.base_IZelModel_GetSql(h), ""),
    ("Run", lambda h, ctx: v.base_IZelModel_Run(h, ctx, 7), -1),
]
izel = pytest.mark.parametrize("op, call, neutral", IZEL, ids=[i[0] for i in IZEL])


@izel
def test_model_interface_with_unknown_receiver_gives_neutral_result(op, call, neutral, unknown_handle):
    contexts = [0, -1, v.Slice_int64_CTor(), v.zel_ZelProject_CTor(), v.base_ZelContext_CTor()]
    n = v.NumHandles()
    for ctx in contexts:  # the context is not looked at
        result = call(unknown_handle, ctx)
        assert type(result) is type(neutral) and result == neutral
    assert v.NumHandles() == n


@izel
def test_model_interface_with_any_registered_handle_is_a_type_error(op, call, neutral):
    receivers = [getattr(v, c)() for c in CTORS]
    receivers += [v.Slice_base_ZelModel_CTor(), v.Slice_int64_CTor(), v.zel_LoadProject("")]
    ctx = v.base_ZelContext_CTor()
    n = v.NumHandles()
    for h in receivers:
        for c in (ctx, 0):  # the receiver is checked before the context
            with pytest.raises(TypeError):
                call(h, c)
    assert v.NumHandles() == n


def test_model_interface_argument_errors():
    with pytest.raises(OverflowError):
        v.base_IZelModel_Run(0, 0, 1 << 63)
    with pytest.raises(TypeError):
        v.base_IZelModel_Compile(0, "ctx")
    with pytest.raises(TypeError):
        v.base_IZelModel_GetSql(None)
