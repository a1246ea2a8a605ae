import _vezor


def test_import():
    assert _vezor.__doc__ is None
