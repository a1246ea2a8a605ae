"""tools/readme_reference.py: copies the build's class reference into the README between the
marker lines, leaving the rest of the README as it was."""
import importlib.util
import os

import pytest

_spec = importlib.util.spec_from_file_location(
    "readme_reference", os.path.join(os.path.dirname(__file__), "..", "..", "tools", "readme_reference.py"))
tool = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tool)


def test_rewrites_only_the_section(tmp_path, monkeypatch, capsys):
    readme = tmp_path / "README.md"
    readme.write_text("# Title\n\ntext\n\n" + tool.BEGIN + "\n| old |\n\n" + tool.END + "\nafter\n")
    (tmp_path / "reference.md").write_text("### `vezor.base`\n\n| new |\n")
    monkeypatch.setattr(tool, "README", str(readme))
    monkeypatch.setattr("sys.argv", ["readme_reference.py", str(tmp_path)])
    tool.main()
    assert readme.read_text() == ("# Title\n\ntext\n\n" + tool.BEGIN + "\n### `vezor.base`\n\n| new |\n\n"
                                  + tool.END + "\nafter\n")
    assert tool.split(readme.read_text())[1] == "### `vezor.base`\n\n| new |\n"
    tool.main()  # a second run finds it up to date
    assert capsys.readouterr().out.splitlines()[-1].endswith("up to date")


def test_a_readme_without_markers_is_refused():
    with pytest.raises(ValueError, match="marker lines"):
        tool.split("# Title\n\n" + tool.END)
