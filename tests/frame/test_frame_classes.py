"""The class statement: __mro_entries__, the most derived metaclass, __prepare__
and the namespace filled in source order (probed through build_probe(bases))."""

import typing

import pytest

from velkor import _frametest as t


class RecordingNamespace(dict):
    def __init__(self):
        super().__init__()
        self.order = []

    def __setitem__(self, key, value):
        self.order.append(key)
        super().__setitem__(key, value)


class Meta(type):
    prepared = []  # (metaclass, name, bases, namespace) per __prepare__ call

    @classmethod
    def __prepare__(mcs, name, bases, **kwargs):
        namespace = RecordingNamespace()
        Meta.prepared.append((mcs, name, bases, namespace))
        return namespace


class SubMeta(Meta):
    pass


class OtherMeta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class WithSubMeta(metaclass=SubMeta):
    pass


class WithOtherMeta(metaclass=OtherMeta):
    pass


class Entries:
    """A non-class base whose __mro_entries__ substitutes `replacement`."""

    def __init__(self, replacement):
        self.replacement = replacement
        self.seen = None

    def __mro_entries__(self, bases):
        self.seen = bases
        return self.replacement


@pytest.fixture
def prepared():
    Meta.prepared.clear()
    yield Meta.prepared
    Meta.prepared.clear()


BODY = ["__module__", "__qualname__", "__doc__"]
STATEMENTS = ["first", "method", "second"]


def test_namespace_is_filled_in_source_order(prepared):
    cls = t.build_probe((WithMeta,))
    [(meta, name, bases, namespace)] = prepared
    assert (meta, name, bases) == (Meta, "Probe", (WithMeta,))
    assert namespace.order == BODY + STATEMENTS
    assert namespace["__module__"] == "velkor._frametest"
    assert namespace["__qualname__"] == "build_probe.<locals>.Probe"
    assert namespace["__doc__"] == "Probe doc"
    assert type(cls) is Meta
    assert cls.__qualname__ == "build_probe.<locals>.Probe"
    assert (cls.first, cls.second, cls.__doc__) == (1, 2, "Probe doc")
    probe = cls()
    assert probe.method() is probe
    assert "__orig_bases__" not in cls.__dict__


def test_mro_entries_replace_bases(prepared):
    entries = Entries((WithMeta,))
    original = (entries,)
    cls = t.build_probe(original)
    assert entries.seen is original
    [(meta, name, bases, namespace)] = prepared
    assert (meta, bases) == (Meta, (WithMeta,))
    assert namespace.order == BODY + ["__orig_bases__"] + STATEMENTS
    assert cls.__bases__ == (WithMeta,)
    assert cls.__orig_bases__ is original


def test_mro_entries_of_generic():
    T = typing.TypeVar("T")
    cls = t.build_probe((typing.Generic[T],))
    assert cls.__bases__ == (typing.Generic,)
    assert cls.__orig_bases__ == (typing.Generic[T],)
    assert cls.__parameters__ == (T,)
    assert cls[int].__origin__ is cls


def test_mro_entries_must_return_a_tuple():
    with pytest.raises(TypeError) as info:
        t.build_probe((Entries([WithMeta]),))
    assert str(info.value) == "__mro_entries__ must return a tuple"


@pytest.mark.parametrize(
    "bases", [(WithMeta, WithSubMeta), (WithSubMeta, WithMeta)], ids=["base-first", "derived-first"]
)
def test_most_derived_metaclass_is_chosen(prepared, bases):
    cls = t.build_probe(bases)
    assert type(cls) is SubMeta
    [(meta, *_)] = prepared
    assert meta is SubMeta


@pytest.mark.parametrize("bases", [(WithMeta, WithOtherMeta), (WithOtherMeta, WithSubMeta)])
def test_metaclass_conflict(bases):
    with pytest.raises(TypeError) as info:
        t.build_probe(bases)
    assert str(info.value) == (
        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
        "subclass of the metaclasses of all its bases"
    )


def test_bases_must_be_a_tuple():
    with pytest.raises(TypeError) as info:
        t.build_probe([WithMeta])
    assert str(info.value) == "Argument 'bases' has incorrect type (expected tuple, got list)"


def test_module_level_classes():
    assert t.Box.__module__ == "velkor._frametest"
    assert t.Box.__qualname__ == "Box"
    assert t.Child.__bases__ == (t.Base,)
    assert "__classcell__" not in t.Child.__dict__
    assert list(t.Base.__dict__)[:3] == ["__module__", "__doc__", "greet"]
