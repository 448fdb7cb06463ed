"""Guarded attribute caches: every cached read equals the plain read of the
same thing, before and after each change that could make the cached answer
wrong (a rebinding on the class, a base, the metaclass or the instance, a
hook added later, a subclass override, a type without a version tag,
another thread rebinding meanwhile). Each probe of the test module is one
read site with one cache, so the cases below also make it refill."""

import enum
import sys
import threading

import pytest

from patience import join_all
from velkor import _frametest as t


def outcome(read, *args):
    """The value a read gives, or the type and text of what it raises."""
    try:
        return ("value", read(*args))
    except Exception as exc:  # noqa: BLE001 - compared, not handled
        return ("raised", type(exc), str(exc))


def plain_probe(obj):
    return obj.probe


def assert_class_read(cls):
    assert outcome(t.cached_class_probe, cls) == outcome(plain_probe, cls)


def assert_instance_read(obj):
    assert outcome(t.cached_instance_probe, obj) == outcome(plain_probe, obj)


class GetattrMeta(type):
    """Like the enumerations' metaclass on 3.11: a __getattr__ for missing names."""

    def __getattr__(cls, name):
        if name == "probe":
            return "from the metaclass __getattr__"
        raise AttributeError(name)


# --- class attributes


def _rebind_class(cls, meta):
    cls.probe = "rebound"


def _rebind_base(cls, meta):
    cls.__mro__[1].probe = "rebound on the base"


def _delete(cls, meta):
    del cls.__mro__[1].probe


def _meta_data_descriptor(cls, meta):
    meta.probe = property(lambda c: "metaclass property")


def _meta_plain_value(cls, meta):
    meta.probe = "metaclass value"  # the class's own attribute still wins


def _meta_getattribute(cls, meta):
    meta.__getattribute__ = lambda c, name: f"metaclass __getattribute__ {name}"


def _meta_getattr_then_delete(cls, meta):
    meta.__getattr__ = lambda c, name: f"metaclass __getattr__ {name}"
    del cls.__mro__[1].probe


def _class_hooks(cls, meta):
    # Hooks of the class itself intercept its instances' reads, not its own.
    cls.__getattribute__ = lambda self, name: "class __getattribute__"
    cls.__getattr__ = lambda self, name: "class __getattr__"


def _descriptor(cls, meta):
    cls.probe = classmethod(lambda c: c)


def _other_metaclass(cls, meta):
    class Other(meta):
        probe = property(lambda c: "other metaclass property")

    cls.__class__ = Other


CLASS_CHANGES = [
    _rebind_class,
    _rebind_base,
    _delete,
    _meta_data_descriptor,
    _meta_plain_value,
    _meta_getattribute,
    _meta_getattr_then_delete,
    _class_hooks,
    _descriptor,
    _other_metaclass,
]


@pytest.mark.parametrize("base_meta", [type, GetattrMeta])
@pytest.mark.parametrize("change", CLASS_CHANGES)
def test_class_attr_follows_every_change(base_meta, change):
    meta = type("Meta", (base_meta,), {})
    base = meta("Base", (), {"probe": "on the base"})
    cls = meta("Cls", (base,), {})
    for _ in range(2):  # the second read comes from the cache
        assert_class_read(cls)
    change(cls, meta)
    for _ in range(2):
        assert_class_read(cls)


def test_class_attr_of_enumerations_and_other_objects():
    class Color(enum.Enum):
        red = 1

    Color.probe = "set on the enumeration"
    for obj in [Color, Color.red, object(), type("Empty", (), {}), GetattrMeta("G", (), {})]:
        for _ in range(2):
            assert_class_read(obj)


def test_class_attr_alternating_classes_refill():
    a = type("A", (), {"probe": "a"})
    b = GetattrMeta("B", (), {"probe": "b"})
    for _ in range(3):
        assert t.cached_class_probe(a) == "a"
        assert t.cached_class_probe(b) == "b"


@pytest.mark.skipif(sys.version_info < (3, 13), reason="only 3.13 stops tagging a class that changes often")
def test_class_without_a_version_tag():
    # 3.13 stops assigning tags to a class changed too often; 3.11 and 3.12
    # only run out of tags for the whole interpreter (2**32 of them).
    _testcapi = pytest.importorskip("_testcapi")
    cls = type("Busy", (), {})
    for i in range(1200):
        cls.probe = i
        _testcapi.type_assign_version(cls)
    assert _testcapi.type_assign_version(cls) == 0 and _testcapi.type_get_version(cls) == 0
    for value in ["x", "y"]:
        cls.probe = value
        assert t.cached_class_probe(cls) == value
        assert t.cached_instance_probe(cls()) == value


# --- instance attributes


class Record:
    def __init__(self):
        self.probe = "own"


def _class_value(obj):
    type(obj).probe = "class value"  # the instance's own entry still wins


def _class_property(obj):
    type(obj).probe = property(lambda self: "class property")


def _own_rebound(obj):
    obj.probe = "rebound"


def _own_deleted(obj):
    del obj.probe


def _getattr_on_class(obj):
    del obj.probe
    type(obj).__getattr__ = lambda self, name: f"__getattr__ {name}"


def _getattribute_on_class(obj):
    type(obj).__getattribute__ = lambda self, name: f"__getattribute__ {name}"


def _dict_replaced(obj):
    obj.__dict__ = {"probe": "new dict"}


def _dict_subclass(obj):
    class Tracking(dict):
        def __getitem__(self, key):
            return "dict subclass"

    obj.__dict__ = Tracking(probe="stored")


def _on_a_base(obj):
    type(obj).__mro__[1].probe = property(lambda self: "base property")


INSTANCE_CHANGES = [
    _class_value,
    _class_property,
    _own_rebound,
    _own_deleted,
    _getattr_on_class,
    _getattribute_on_class,
    _dict_replaced,
    _dict_subclass,
    _on_a_base,
]


@pytest.mark.parametrize("change", INSTANCE_CHANGES)
def test_instance_attr_follows_every_change(change):
    cls = type("Sub", (type("Base", (Record,), {}),), {})
    obj, other = cls(), cls()
    for _ in range(2):
        assert_instance_read(obj)
    change(obj)
    for _ in range(2):
        assert_instance_read(obj)
        assert_instance_read(other)


def test_instance_attr_of_objects_without_a_dict():
    class Slotted:
        __slots__ = ("probe",)

    s = Slotted()
    for obj in [s, object(), 3, Record()]:
        assert_instance_read(obj)
    s.probe = "slot"
    assert_instance_read(s)


# --- enum members' value


class Color(enum.Enum):
    red = 1
    green = "two"


class Kind(str, enum.Enum):
    plain = "plain"


class Size(enum.IntEnum):
    small = 1


class Perm(enum.Flag):
    read = 1
    write = 2


def assert_value_read(member):
    assert outcome(t.cached_enum_value, member) == outcome(lambda m: m.value, member)


@pytest.mark.parametrize(
    "member", [Color.red, Color.green, Kind.plain, Size.small, Perm.read, Perm.read | Perm.write]
)
def test_enum_value_of_stock_members(member):
    for _ in range(2):
        assert_value_read(member)
    assert t.cached_enum_value(member) is member.value


def fresh_enum():
    class Fresh(enum.Enum):
        one = 1
        two = 2

    return Fresh


def _value_property_on_class(E):
    E.value = property(lambda self: "class property")


def _stored_value_descriptor(E):
    E._value_ = property(lambda self: "descriptor for _value_")


def _shadowing_entry(E):
    E.one.__dict__["value"] = "instance entry"  # the data descriptor still wins


def _own_value_rebound(E):
    E.one.__dict__["_value_"] = "rebound _value_"


def _own_value_deleted(E):
    del E.one.__dict__["_value_"]


def _class_getattribute(E):
    E.__getattribute__ = lambda self, name: f"__getattribute__ {name}"


def _class_getattr(E):
    del E.one.__dict__["_value_"]
    E.__getattr__ = lambda self, name: f"__getattr__ {name}"


ENUM_CHANGES = [
    _value_property_on_class,
    _stored_value_descriptor,
    _shadowing_entry,
    _own_value_rebound,
    _own_value_deleted,
    _class_getattribute,
    _class_getattr,
]


@pytest.mark.parametrize("change", ENUM_CHANGES)
def test_enum_value_follows_every_change(change):
    E = fresh_enum()
    for _ in range(2):
        assert_value_read(E.one)
    change(E)
    for _ in range(2):
        assert_value_read(E.one)
        assert_value_read(E.two)


def test_enum_value_overridden_by_subclasses():
    class Doubled(enum.Enum):
        one = 1

        @property
        def value(self):
            return self._value_ * 2

    class Named(enum.Enum):
        value = 10  # a member called `value`
        other = 20

    class Mixin:
        @enum.property
        def value(self):
            return "mixin"

    class Mixed(Mixin, enum.Enum):
        one = 1

    for member in [Doubled.one, Named.value, Named.other, Mixed.one, Color.red]:
        for _ in range(2):
            assert_value_read(member)


@pytest.mark.parametrize("part", ["fget", "code"])
def test_enum_value_follows_the_stock_getter(part):
    prop = enum.Enum.__dict__["value"]
    getter = prop.fget
    code = getter.__code__
    assert_value_read(Color.red)
    try:
        if part == "fget":
            prop.fget = lambda self: ("patched getter", self._value_)
        else:
            getter.__code__ = (lambda self: ("patched code", self._name_)).__code__
        assert_value_read(Color.red)
        assert t.cached_enum_value(Color.red)[0].startswith("patched")
    finally:
        prop.fget = getter
        getter.__code__ = code
    assert t.cached_enum_value(Color.red) == 1


def test_enum_value_of_other_objects():
    class HasValue:
        value = "class value"

    for obj in [HasValue(), object(), 5]:
        assert_value_read(obj)


# --- what super() finds


def expected_super_probe(cls, obj):
    mro = type(obj).__mro__
    if not isinstance(obj, cls):
        return None
    for k in mro[mro.index(cls) + 1 :]:
        if "probe" in vars(k):
            return vars(k)["probe"]
    return None


def test_super_attr_follows_changes():
    def first(self):
        return 1

    A = type("A", (), {"probe": first})
    B = type("B", (A,), {})
    C = type("C", (B,), {"probe": "own, skipped"})
    cases = [(C, C()), (B, C()), (A, C()), (C, A()), (C, 3)]

    def check():
        for cls, obj in cases:
            assert t.cached_super_probe(cls, obj) is expected_super_probe(cls, obj)

    check()
    B.probe = staticmethod(len)  # a nearer class now has it
    check()
    del B.probe
    A.probe = "rebound"
    check()
    del A.probe
    check()


# --- threads


def test_cached_reads_while_another_thread_rebinds():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    cls = GetattrMeta("Shared", (), {"probe": object()})
    obj = Record()
    E = fresh_enum()
    # Every value a reader can meet, the first ones included, is one its
    # assertions take: a reader may run before the first rebinding.
    obj.probe = [-1]
    E.one.__dict__["_value_"] = -1
    readers = 4
    start = threading.Barrier(readers + 1)
    stop = threading.Event()
    errors = []

    def rebind():
        try:
            start.wait()
            for i in range(20000):
                cls.probe = object()  # the old value is freed at once
                obj.probe = [i]
                E.one.__dict__["_value_"] = i
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)
        finally:
            stop.set()

    def read():
        try:
            start.wait()
            while True:
                done = stop.is_set()  # one more pass after the last rebinding
                assert type(t.cached_class_probe(cls)) is object
                assert type(t.cached_instance_probe(obj)) is list
                assert isinstance(t.cached_enum_value(E.one), int)
                if done:
                    break
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    try:
        threads = [threading.Thread(target=rebind)] + [threading.Thread(target=read)
                                                       for _ in range(readers)]
        for th in threads:
            th.daemon = True
            th.start()
        unfinished = join_all(threads, 600)
    finally:
        sys.setswitchinterval(previous)
    assert not unfinished, "a thread did not finish"
    assert not errors
    assert t.cached_class_probe(cls) is cls.probe
    assert t.cached_instance_probe(obj) is obj.probe
    assert t.cached_enum_value(E.one) == E.one.value == 19999


# --- the designs bench/scaling.py measures against the per-thread caches


@pytest.mark.parametrize("probe", [t.held_class_probe, t.counted_class_probe, t.locked_class_probe])
def test_benchmark_probes_read_like_getattr(probe):
    # They return None where the read succeeds and raise what getattr raises,
    # also once the class changes after a cached read.
    class Base:
        probe = object()

    class Child(Base):
        pass

    assert probe(Child) is None
    del Base.probe
    plain = outcome(plain_probe, Child)
    assert plain[0] == "raised"
    assert outcome(probe, Child) == plain
    Child.probe = "back"
    assert probe(Child) is None


def test_locked_probe_needs_a_class():
    with pytest.raises(TypeError, match=r"locked_class_probe\(\) needs a class"):
        t.locked_class_probe(object())
