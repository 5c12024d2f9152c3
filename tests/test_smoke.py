import lv_debug_engine as lde


def test_position_prints():
    assert repr(lde.Position(1, 2, 3)) == "(1, 2, 3)"
