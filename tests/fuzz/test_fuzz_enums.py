"""Random calls of every function and method of StrEnum and of the
inference service's enumerations (bound to each enumeration too)."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from fuzzcalls import calls, check_outcome, fuzz_settings, leak_checked, native_callables, values
from leakcheck import assert_no_leak
from velkor.common import enum_
from velkor.inference_services import values as enum_values

UNBOUND = {**native_callables(enum_), **native_callables(enum_values)}
ENUMS = [cls for cls in vars(enum_values).values()
         if isinstance(cls, type) and cls.__module__ == enum_values.__name__]
# has_value and the rest as each enumeration and each member reach them.
BOUND = {f"{cls.__name__}.has_value": cls.has_value for cls in ENUMS}
BOUND.update({f"{cls.__name__}.{member.name}.{name}": getattr(member, name)
              for cls in ENUMS for member in cls for name in ("__str__", "__repr__")})
ALL = {**UNBOUND, **BOUND}

enum_classes = st.sampled_from([enum_.StrEnum, *ENUMS])
enum_fuzz_values = values(enum_classes)


def test_every_function_is_reached():
    assert {"StrEnum.has_value", "StrEnum.has_value (bound)", "StrEnum._generate_next_value_",
            "StrEnum.__str__", "StrEnum.__repr__"} <= set(UNBOUND)
    assert len(ENUMS) == 3


@pytest.mark.parametrize("name", sorted(ALL))
@fuzz_settings()
@given(data=st.data())
def test_calls_return_or_raise_with_a_message(name, data):
    fn = ALL[name]
    args, kwargs = data.draw(calls(fn, enum_fuzz_values))
    check_outcome(fn, args, kwargs)


@pytest.mark.parametrize("name", sorted(UNBOUND))
@fuzz_settings(share=0.2)
@given(data=st.data())
def test_calls_do_not_leak(name, data):
    fn = UNBOUND[name]
    args, kwargs = data.draw(calls(fn, enum_fuzz_values))
    leak_checked(assert_no_leak, fn, args, kwargs)
