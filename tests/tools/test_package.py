"""The package metadata that pip and an index show: written by the build backend from
pyproject.toml, without building the module."""
import email
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_metadata(tmp_path):
    code = ("import sys\nfrom scikit_build_core.build import prepare_metadata_for_build_wheel\n"
            "print(prepare_metadata_for_build_wheel(sys.argv[1]))\n")
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path)], cwd=ROOT,
                       capture_output=True, text=True, check=True)
    dist_info = tmp_path / r.stdout.strip().splitlines()[-1]
    meta = email.message_from_string((dist_info / "METADATA").read_text())
    assert meta["Name"] == "vezor"
    assert meta["Summary"]
    assert meta["Requires-Python"] == ">=3.9"
    classifiers = meta.get_all("Classifier")
    assert "Programming Language :: Python :: 3.9" in classifiers
    assert "Operating System :: POSIX :: Linux" in classifiers
    # The README is the long description, as Markdown.
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().startswith("# _vezor")
    # No licence has been chosen.
    assert not meta["License"] and not meta["License-Expression"]
    assert not any(c.startswith("License ::") for c in classifiers)
