"""Generator expressions of native functions: a shared generator type that
iterates lazily and leaves an entry named "<module>.<qualname>" on failure."""

import sys
import traceback

import pytest

from leakcheck import assert_no_leak
from velkor import _frametest as t
from velkor import _frametest_other_rule as other


def test_generator_object():
    gen = t.lengths(["a", "bc", ""])
    assert (gen.__name__, gen.__qualname__) == ("genexpr", "lengths.<locals>.genexpr")
    assert "lengths.<locals>.genexpr" in repr(gen)
    assert iter(gen) is gen
    assert list(gen) == [1, 2, 0]
    assert list(gen) == []  # stays exhausted
    assert type(other.lengths([])) is type(gen)  # one type for every module
    with pytest.raises(TypeError, match="cannot create"):
        type(gen)()


def test_generator_is_lazy():
    seen = []

    def items():
        for item in ("ab", "c"):
            seen.append(item)
            yield item

    gen = t.lengths(items())
    assert seen == []
    assert next(gen) == 2 and seen == ["ab"]


def test_failure_inside_the_generator(source_line):
    gen = t.lengths(["ab", 5, "c"])
    assert next(gen) == 2
    with pytest.raises(TypeError, match="has no len") as info:
        next(gen)
    tb = info.value.__traceback__
    assert tb.tb_frame is sys._getframe()
    [entry] = traceback.extract_tb(tb.tb_next)
    assert entry.name == "velkor._frametest.lengths.<locals>.genexpr"
    assert "len() of an item failed" in source_line(entry.filename, entry.lineno)
    with pytest.raises(StopIteration):
        next(gen)  # a failed generator is finished


@pytest.mark.parametrize(
    "items, expect",
    [(["ab", "c"], None), (["ab", 5], TypeError), (5, TypeError)],
    ids=["exhausted", "failing-item", "not-iterable"],
)
def test_no_leak(items, expect):
    assert_no_leak(lambda: list(t.lengths(items)), expect=expect)
