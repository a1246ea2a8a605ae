"""The examples run to their end and leave no handle registered, as they advise."""
import glob
import os

import pytest

EXAMPLES = sorted(glob.glob(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "*.py")))


@pytest.mark.parametrize("path", EXAMPLES, ids=os.path.basename)
def test_example_releases_every_handle(run_child, path):
    code = (
        "import gc, runpy, _vezor\n"
        f"names = runpy.run_path({os.path.abspath(path)!r}, run_name='__main__')\n"
        "names.clear()\n"
        "gc.collect()\n"
        "print('handles left:', _vezor.NumHandles())\n"
    )
    r = run_child(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "handles left: 0"
