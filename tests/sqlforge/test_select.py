"""The shared logic of DBQueryBuilder: SELECT text and parameters, quoting,
operators, the LIMIT/OFFSET window, the base custom-query rule, and which
arguments each method accepts."""

import decimal
import enum
from types import SimpleNamespace

import pytest

from sql_records import flt, srt
from velkor.inference_services import sqlforge
from velkor.inference_services.sqlforge import (
    InferenceDatabaseRecordsMatchType as Match,
    MSSQLQueryBuilder,
    OracleQueryBuilder,
    PostgreSQLQueryBuilder,
)


@pytest.fixture
def pg():
    return PostgreSQLQueryBuilder()


def like_builder():
    b = PostgreSQLQueryBuilder()
    b.use_ilike = False
    return b


AGE_30 = flt("age", "eq", 30)
NAME_BOB = flt("name", "like", "bob")


@pytest.mark.parametrize(
    "kwargs, query, params",
    [
        ({}, 'SELECT * FROM "users"', {}),
        (
            {"filters": [AGE_30, NAME_BOB]},
            'SELECT * FROM "users" WHERE "age" = :filter_value_0 AND "name" ILIKE :filter_value_1',
            {"filter_value_0": 30, "filter_value_1": "%bob%"},
        ),
        ({"filters": []}, 'SELECT * FROM "users"', {}),
        ({"filters": [flt("n", "like", 5)]}, 'SELECT * FROM "users" WHERE "n" ILIKE :filter_value_0', {"filter_value_0": "%5%"}),
        ({"filters": [flt("n", "like", None)]}, 'SELECT * FROM "users" WHERE "n" ILIKE :filter_value_0', {"filter_value_0": "%None%"}),
        ({"filters": [flt("n", "like", "5%_x")]}, 'SELECT * FROM "users" WHERE "n" ILIKE :filter_value_0', {"filter_value_0": "%5%_x%"}),
        (
            {"sorting": [srt("created_at", "desc"), srt("id")]},
            'SELECT * FROM "users" ORDER BY "created_at" desc, "id" asc',
            {},
        ),
        ({"sorting": srt("id", "desc")}, 'SELECT * FROM "users" ORDER BY "id" desc', {}),
        ({"sorting": [srt("id", "desc")]}, 'SELECT * FROM "users" ORDER BY "id" desc', {}),
        ({"sorting": []}, 'SELECT * FROM "users"', {}),
        ({"sorting": ()}, 'SELECT * FROM "users"', {}),
        ({"sorting": (s for s in [srt("a"), srt("b")])}, 'SELECT * FROM "users" ORDER BY "a" asc, "b" asc', {}),
        ({"limit": 10}, 'SELECT * FROM "users" LIMIT 10', {}),
        ({"offset": 20}, 'SELECT * FROM "users" OFFSET 20', {}),
        ({"offset": 20, "limit": 10}, 'SELECT * FROM "users" LIMIT 10 OFFSET 20', {}),
        ({"limit": 0, "offset": 0}, 'SELECT * FROM "users" LIMIT 0 OFFSET 0', {}),
        ({"limit": -1}, 'SELECT * FROM "users" LIMIT -1', {}),
        ({"limit": 2.9}, 'SELECT * FROM "users" LIMIT 2', {}),
        ({"limit": -2.9}, 'SELECT * FROM "users" LIMIT -2', {}),
        ({"limit": True}, 'SELECT * FROM "users" LIMIT 1', {}),
        ({"limit": decimal.Decimal("7.5")}, 'SELECT * FROM "users" LIMIT 7', {}),
        ({"limit": 10**30}, f'SELECT * FROM "users" LIMIT {10**30}', {}),
        (
            {"filters": [AGE_30], "sorting": srt("id"), "limit": 5, "offset": 1},
            'SELECT * FROM "users" WHERE "age" = :filter_value_0 ORDER BY "id" asc LIMIT 5 OFFSET 1',
            {"filter_value_0": 30},
        ),
    ],
)
def test_select_query(pg, kwargs, query, params):
    assert pg.build_select_query("users", **kwargs) == (query, params)


def test_like_operator_follows_use_ilike():
    b = like_builder()
    assert b.build_select_query("users", filters=[AGE_30, NAME_BOB])[0].endswith('"name" LIKE :filter_value_1')
    b.use_ilike = 1  # any true value
    assert " ILIKE " in b.build_select_query("users", filters=[NAME_BOB])[0]


@pytest.mark.parametrize("match", [m.value for m in Match])
def test_every_match_type(pg, match):
    query, params = pg.build_select_query("t", filters=[flt("c", match, 1)])
    op = {"eq": "=", "ne": "!=", "gt": ">", "lt": "<", "gte": ">=", "lte": "<=", "like": "ILIKE"}[match]
    assert query == f'SELECT * FROM "t" WHERE "c" {op} :filter_value_0'
    assert params == {"filter_value_0": "%1%" if match == "like" else 1}


def test_many_filters_number_their_parameters(pg):
    filters = [flt(f"c{i}", "eq", i) for i in range(40)]
    query, params = pg.build_select_query("t", filters=filters)
    assert params == {f"filter_value_{i}": i for i in range(40)}
    assert query.endswith(' AND "c39" = :filter_value_39')
    assert query.count(" AND ") == 39


def test_match_value_is_bound_as_the_object_itself(pg):
    value = object()
    assert pg.build_select_query("t", filters=[flt("c", "eq", value)])[1]["filter_value_0"] is value


def test_select_order_is_where_then_order_by_then_window():
    q, _ = OracleQueryBuilder().build_select_query("t", srt("a"), [flt("b", "gt", 1)], 10, 20)
    assert q.index("WHERE b > :filter_value_0") < q.index("ORDER BY a asc") < q.index("ROWNUM <= 30")


class FormatsAs:
    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        return self.text


class Sort:
    def __init__(self, column_name, direction):
        self.column_name = column_name
        self.order_type = type("Order", (), {"value": direction})()


@pytest.mark.parametrize(
    "direction, written",
    [("asc", "asc"), ("DESC", "DESC"), ("Asc", "Asc"), (FormatsAs("desc"), "desc")],
)
def test_sort_direction_is_written_as_given(pg, direction, written):
    assert pg.build_select_query("t", [Sort("c", direction)])[0] == f'SELECT * FROM "t" ORDER BY "c" {written}'


@pytest.mark.parametrize("direction", ["ascending", "", "asc ", "as", "desc; DROP TABLE t", 1, "\uff41sc", "ASC\0"])
def test_other_sort_directions_are_refused(pg, direction):
    with pytest.raises(ValueError, match="^Invalid sort direction .*: expected 'asc' or 'desc'$"):
        pg.build_select_query("t", [Sort("c", "asc"), Sort("d", direction)])


@pytest.mark.parametrize(
    "quote, identifier, quoted",
    [
        ('"', "users", '"users"'),
        ('"', 'a"b', '"a""b"'),
        ('"', '""', '""""""'),
        ('"', "", '""'),
        ('"', "이름 \U0001f600", '"이름 \U0001f600"'),
        ("[", 'a"b', '[a"b]'),
        ("[", "a]b", "[a]]b]"),
        ("[", "a[b", "[a[b]"),
        ("`", "a`b", "`a``b`"),
        ("<>", "a<>b>", "<>a<><>b><>"),
        (FormatsAs("'"), "o'k", "'o''k'"),
        ("", "users", "users"),
        ("", "schema.table", "schema.table"),
        ("", "Emp_2$#", "Emp_2$#"),
        ("", "이름", "이름"),
    ],
)
def test_quote_identifier(pg, quote, identifier, quoted):
    pg.identifier_quote = quote
    assert pg.quote_identifier(identifier) == quoted


@pytest.mark.parametrize(
    "identifier",
    [
        "", "a b", "a;b", "a--b", "a/*b", "a'b", 'a"b', "a)b", "(a", "1a", "_a", "$a",
        "a.", ".a", "a..b", "a.1b", "a\nb", "a\0", "a=b", "t@link", "a\u00a0b",
        "users WHERE 1=1", "x; DROP TABLE y; --",
    ],
)  # fmt: skip
@pytest.mark.parametrize("builder", [OracleQueryBuilder, sqlforge.TiberoQueryBuilder])
def test_unquoted_identifiers_must_be_plain_names(builder, identifier):
    with pytest.raises(ValueError, match="^Invalid unquoted identifier ") as raised:
        builder().quote_identifier(identifier)
    assert repr(identifier) in str(raised.value)


def test_unquoted_names_refused_inside_select():
    b = OracleQueryBuilder()
    for call in (
        lambda: b.build_select_query("users; DROP TABLE x"),
        lambda: b.build_select_query("t", filters=[flt("a = 1 OR 1", "eq", 1)]),
        lambda: b.build_select_query("t", filters=[flt("a b", "like", "x")]),
        lambda: b.build_select_query("t", srt("a desc, b")),
    ):
        with pytest.raises(ValueError, match="Invalid unquoted identifier"):
            call()


@pytest.mark.parametrize(
    "key, op",
    [(Match.eq, "="), (Match.ne, "!="), (Match.gt, ">"), (Match.lt, "<"), (Match.gte, ">="),
     (Match.lte, "<="), (Match.like, "LIKE"), ("eq", "="), ("gte", ">="), ("like", "LIKE")],
)  # fmt: skip
def test_get_operator(pg, key, op):
    assert pg.get_operator(key) == op


@pytest.mark.parametrize("key", ["EQ", "between", None, 1, ("eq",)])
def test_get_operator_unknown(pg, key):
    with pytest.raises(KeyError) as raised:
        pg.get_operator(key)
    assert raised.value.args == (key,)


def test_get_operator_reads_the_match_types_at_each_call(pg, monkeypatch):
    Other = enum.Enum("Other", {n: n.upper() for n in ["eq", "ne", "gt", "lt", "gte", "lte", "like"]}, type=str)
    monkeypatch.setattr(sqlforge, "InferenceDatabaseRecordsMatchType", Other)
    assert pg.get_operator("GT") == ">"
    with pytest.raises(KeyError):
        pg.get_operator("gt")
    # build_select_query compares with the rebound enumeration's like too.
    record = type("F", (), {"column_name": "c", "match_type": Other.like, "match_value": "x"})()
    assert pg.build_select_query("t", filters=[record]) == ('SELECT * FROM "t" WHERE "c" ILIKE :filter_value_0', {"filter_value_0": "%x%"})


@pytest.mark.parametrize(
    "limit, offset, suffix",
    [(10, None, " LIMIT 10"), (None, 20, " OFFSET 20"), (10, 20, " LIMIT 10 OFFSET 20"),
     (None, None, ""), (0, 0, " LIMIT 0 OFFSET 0"), (-5, -1, " LIMIT -5 OFFSET -1")],
)  # fmt: skip
def test_base_pagination(pg, limit, offset, suffix):
    assert pg.add_pagination("Q", limit, offset) == "Q" + suffix
    pg.supports_limit_offset = 0
    assert pg.add_pagination("Q", limit, offset) == "Q"


def test_add_pagination_requires_all_arguments(pg):
    with pytest.raises(TypeError, match=r"add_pagination\(\) takes exactly 4 positional arguments \(3 given\)"):
        pg.add_pagination("Q", 10)


@pytest.mark.parametrize(
    "quote, query, valid",
    [
        ('"', 'SELECT "a" FROM t', True),
        ('"', 'SELECT "a FROM t', False),
        ('"', "SELECT 1", True),
        ("[", "SELECT [a FROM t", False),
        ("''", "SELECT '''' FROM t", True),  # non-overlapping count: two of "''"
        ("''", "SELECT ''' FROM t", False),
        ("", 'SELECT "a FROM t', True),
    ],
)
def test_base_custom_query_rule(quote, query, valid):
    b = OracleQueryBuilder()  # its own rule adds nothing to the base one
    b.identifier_quote = quote
    assert b.validate_custom_query(query) is valid


# --- argument acceptance


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b: b.build_select_query(None), "Argument 'table' has incorrect type (expected str, got NoneType)"),
        (lambda b: b.build_select_query(Text("t")), "Argument 'table' has incorrect type (expected str, got Text). "),
        (lambda b: b.build_select_query(Match.eq), "Argument 'table' has incorrect type (expected str, got InferenceDatabaseRecordsMatchType). "),
        (lambda b: b.build_select_query("t", filters=(AGE_30,)), "Argument 'filters' has incorrect type (expected list, got tuple)"),
        (lambda b: b.build_select_query("t", limit="10"), "Argument 'limit' has incorrect type (expected int, got str)"),
        (lambda b: b.build_select_query("t", offset=[]), "Argument 'offset' has incorrect type (expected int, got list)"),
        (lambda b: b.add_pagination(None, 1, 1), "Argument 'query' has incorrect type (expected str, got NoneType)"),
        (lambda b: b.add_pagination("q", "1", 1), "Argument 'limit' has incorrect type (expected int, got str)"),
        (lambda b: b.quote_identifier(1), "Argument 'identifier' has incorrect type (expected str, got int)"),
        (lambda b: b.validate_custom_query(b"x"), "Argument 'query' has incorrect type (expected str, got bytes)"),
        (lambda b: b.build_schema_query(Text("t")), "Argument 'table_name' has incorrect type (expected str, got Text). "),
        (lambda b: b.build_select_query("t", filters=[flt("c", "eq", 1)], sorting=srt("c").model_copy(update={"column_name": 5})), "Argument 'identifier' has incorrect type (expected str, got int)"),
        (lambda b: type(b)(1), "__init__() takes exactly 1 positional argument (2 given)"),
        (lambda b: b.build_select_query(), "build_select_query() takes at least 2 positional arguments (1 given)"),
        (lambda b: b.build_select_query("t", tables=1), "build_select_query() got an unexpected keyword argument 'tables'"),
    ],
)  # fmt: skip
@pytest.mark.parametrize("builder", [PostgreSQLQueryBuilder, MSSQLQueryBuilder, OracleQueryBuilder])
def test_rejected_arguments(builder, call, message, subclasses_rejected):
    if not subclasses_rejected and message.endswith(". "):
        pytest.skip("this build accepts subclasses of builtin types")
    with pytest.raises(TypeError) as raised:
        call(builder())
    assert str(raised.value).startswith(message)


def test_int_conversion_error_propagates(pg):
    class BadInt:
        def __index__(self):
            raise ArithmeticError("no int")

    with pytest.raises(ArithmeticError, match="no int"):
        pg.build_select_query("t", limit=BadInt())
    with pytest.raises(OverflowError):
        pg.add_pagination("q", float("inf"), None)


# --- records of any shape, methods found anywhere, match types as they are now


class SlotsRecord:
    __slots__ = ("column_name", "match_type", "match_value")

    def __init__(self, column, match, value):
        self.column_name, self.match_type, self.match_value = column, match, value


class PropertyRecord:
    def __init__(self, column, match, value):
        self._column, self.match_type, self.match_value = column, match, value

    @property
    def column_name(self):
        return self._column


class LazyRecord:
    """Attributes come from __getattr__ only."""

    def __init__(self, column, match, value):
        self._data = {"column_name": column, "match_type": match, "match_value": value}

    def __getattr__(self, name):
        try:
            return self._data[name]
        except KeyError:
            raise AttributeError(name) from None


class RenamingRecord:
    """__getattribute__ of its own: the instance dict holds other values."""

    def __init__(self, column, match, value):
        self.column_name, self.match_type, self.match_value = "wrong", "ne", "wrong"
        self._real = {"column_name": column, "match_type": match, "match_value": value}

    def __getattribute__(self, name):
        real = object.__getattribute__(self, "_real")
        return real[name] if name in real else object.__getattribute__(self, name)


class ShadowedRecord:
    """The class has a descriptor that wins over the instance dict."""

    column_name = property(lambda self: "from_property")

    def __init__(self, column, match, value):
        self.__dict__.update(column_name="from_dict", match_type=match, match_value=value)


@pytest.mark.parametrize(
    "make",
    [flt, SlotsRecord, PropertyRecord, LazyRecord, RenamingRecord,
     lambda c, m, v: SimpleNamespace(column_name=c, match_type=m, match_value=v)],
    ids=["pydantic", "slots", "property", "getattr", "getattribute", "namespace"],
)  # fmt: skip
def test_records_of_any_shape(pg, make):
    records = [make("age", "gte", 3), make("name", "like", "x")]
    assert pg.build_select_query("t", filters=records) == (
        'SELECT * FROM "t" WHERE "age" >= :filter_value_0 AND "name" ILIKE :filter_value_1',
        {"filter_value_0": 3, "filter_value_1": "%x%"},
    )


def test_class_descriptor_wins_over_record_dict(pg):
    q, _ = pg.build_select_query("t", filters=[ShadowedRecord("ignored", "eq", 1)])
    assert q == 'SELECT * FROM "t" WHERE "from_property" = :filter_value_0'


@pytest.mark.parametrize(
    "attribute, value, query",
    [
        ("quote_identifier", lambda name: f"<{name}>", "SELECT * FROM <t> WHERE <c> = :filter_value_0 LIMIT 5"),
        ("get_operator", lambda match: "~", 'SELECT * FROM "t" WHERE "c" ~ :filter_value_0 LIMIT 5'),
        ("add_pagination", lambda q, limit, offset: f"{q} -- {limit}", 'SELECT * FROM "t" WHERE "c" = :filter_value_0 -- 5'),
    ],
)  # fmt: skip
def test_methods_set_on_the_instance_take_effect(pg, attribute, value, query):
    setattr(pg, attribute, value)
    assert pg.build_select_query("t", filters=[flt("c", "eq", 1)], limit=5)[0] == query


class RebindingRecord:
    """A filter whose column_name and second match_type read run a side effect."""

    match_value = 1

    def __init__(self, column, on_column=None, on_match_type=None):
        self.column, self.on_column, self.on_match_type = column, on_column, on_match_type
        self.match_type_reads = 0

    @property
    def column_name(self):
        if self.on_column:
            self.on_column()
        return self.column

    @property
    def match_type(self):
        self.match_type_reads += 1
        if self.match_type_reads == 2 and self.on_match_type:
            self.on_match_type()
        return "eq"


def test_methods_are_looked_up_before_their_argument_is_read():
    """As in the Python calls, self.quote_identifier and self.get_operator are
    found before their argument is read: a rebinding made by that read shows
    from the next call on, whether it is made on the instance or the class."""

    class Builder(PostgreSQLQueryBuilder):
        pass

    b = Builder()
    assert b.build_select_query("t", filters=[flt("a", "eq", 1)])[0] == 'SELECT * FROM "t" WHERE "a" = :filter_value_0'

    def on_instance():
        b.quote_identifier = lambda name: f"<{name}>"

    def on_class():
        Builder.get_operator = lambda self, match: "~"

    records = [RebindingRecord("a", on_column=on_instance, on_match_type=on_class), RebindingRecord("b")]
    assert b.build_select_query("t", filters=records)[0] == (
        'SELECT * FROM "t" WHERE "a" = :filter_value_0 AND <b> ~ :filter_value_1'
    )
    del b.quote_identifier, Builder.get_operator

    def hooked(self, name):  # a class hook added later intercepts the look-up
        return (lambda match: "?") if name == "get_operator" else object.__getattribute__(self, name)

    Builder.__getattribute__ = hooked
    assert b.build_select_query("t", filters=[flt("a", "eq", 1)])[0] == 'SELECT * FROM "t" WHERE "a" ? :filter_value_0'


@pytest.mark.parametrize("own", [False, True], ids=["inherited", "the class's own lambda"])
def test_a_method_rebound_on_the_class_by_a_nested_call_while_one_is_in_use(own):
    """The column read rebinds the class's quote_identifier and builds another
    query in the middle of the outer one: the outer call goes on with the
    method it found (a lambda that only the look-up still refers to, say),
    the nested call and every later one use the new one."""

    class Builder(PostgreSQLQueryBuilder):
        if own:
            quote_identifier = lambda self, name: f"[{name}]"  # noqa: E731

    b = Builder()
    b.build_select_query("t", filters=[flt("a", "eq", 1)])  # the look-ups are cached
    nested = []

    def rebind_and_nest():
        Builder.quote_identifier = lambda self, name: f"<{name}>"
        nested.append(b.build_select_query("n", filters=[flt("x", "eq", 1)])[0])

    records = [RebindingRecord("a", on_column=rebind_and_nest)]
    quoted = "[a]" if own else '"a"'
    assert b.build_select_query("t", filters=records)[0].endswith(f"WHERE {quoted} = :filter_value_0")
    assert nested == ["SELECT * FROM <n> WHERE <x> = :filter_value_0"]
    assert b.build_select_query("t")[0] == "SELECT * FROM <t>"


def test_method_of_another_dialect_assigned_to_a_class():
    class Mixed(PostgreSQLQueryBuilder):
        add_pagination = OracleQueryBuilder.add_pagination
        quote_identifier = MSSQLQueryBuilder.quote_identifier  # the same function: reads "\""

    q, _ = Mixed().build_select_query("t", limit=1)
    assert q.startswith("\n                SELECT * FROM (") and 'SELECT * FROM "t"' in q


def _enum(name, **renamed):
    members = {n: renamed.get(n, n) for n in ["eq", "ne", "gt", "lt", "gte", "lte", "like"]}
    return enum.Enum(name, members, type=str)


class MetaWithProperty(type):
    gte = property(lambda cls: "meta-gte")


def test_match_types_changed_in_place_take_effect(pg, monkeypatch):
    Custom = _enum("Custom")
    monkeypatch.setattr(sqlforge, "InferenceDatabaseRecordsMatchType", Custom)
    assert pg.get_operator("gte") == ">="
    record = SimpleNamespace(column_name="c", match_type="like", match_value="v")
    assert " ILIKE " in pg.build_select_query("t", filters=[record])[0]
    # Assignments the enumeration itself refuses can still be made through type.
    type.__setattr__(Custom, "gte", "bigger")
    type.__setattr__(Custom, "like", "similar")
    assert pg.get_operator("bigger") == ">="
    with pytest.raises(KeyError):
        pg.get_operator("gte")
    with pytest.raises(KeyError):  # "like" is no match type any more
        pg.build_select_query("t", filters=[record])
    record.match_type = "similar"
    assert " ILIKE " in pg.build_select_query("t", filters=[record])[0]


@pytest.mark.parametrize(
    "match_types, key, op",
    [
        (SimpleNamespace(eq="E", ne="N", gt="G", lt="L", gte="GE", lte="LE", like="LI"), "GE", ">="),
        (MetaWithProperty("M", (), {n: n for n in ["eq", "ne", "gt", "lt", "gte", "lte", "like"]}), "meta-gte", ">="),
        (type("WithGet", (), {"eq": "eq", "ne": "ne", "gt": "gt", "lt": "lt", "lte": "lte", "like": "like",
                              "gte": staticmethod(lambda: None)}), "gt", ">"),
        (type("Unhashable", (), {"eq": [], "ne": "ne", "gt": "gt", "lt": "lt", "gte": "gte", "lte": "lte",
                                 "like": "like"}), None, None),
    ],
    ids=["namespace", "metaclass-property", "descriptor-member", "unhashable-member"],
)  # fmt: skip
def test_match_types_of_any_shape(pg, monkeypatch, match_types, key, op):
    monkeypatch.setattr(sqlforge, "InferenceDatabaseRecordsMatchType", match_types)
    if key is None:  # the table cannot be built, but like filters need only `like`
        with pytest.raises(TypeError, match="unhashable"):
            pg.get_operator("ne")
        record = SimpleNamespace(column_name="c", match_type="like", match_value="v")
        assert pg.build_select_query("t", filters=[record])[1] == {"filter_value_0": "%v%"}
        return
    assert pg.get_operator(key) == op
    if isinstance(match_types, SimpleNamespace):
        match_types.gte = "changed"
        assert pg.get_operator("changed") == ">="


@pytest.mark.parametrize(
    "table, column, value",
    [("tåble", "ключ", "😀"), ("users", "이름", "x"), ("😀", "a", "é"), ("a\udcffb", "c", "d")],
)
def test_names_of_any_width(pg, table, column, value):
    query, params = pg.build_select_query(table, srt(column, "desc"), [flt(column, "like", value), flt(column, "eq", 1)], 1, 2)
    assert query == (
        f'SELECT * FROM "{table}" WHERE "{column}" ILIKE :filter_value_0 AND "{column}" = :filter_value_1 '
        f'ORDER BY "{column}" desc LIMIT 1 OFFSET 2'
    )
    assert params == {"filter_value_0": f"%{value}%", "filter_value_1": 1}
    many = [flt(f"{column}{i}", "eq", i) for i in range(30)]  # more parts than one batch
    assert pg.build_select_query(table, filters=many)[0] == f'SELECT * FROM "{table}" WHERE ' + " AND ".join(
        f'"{column}{i}" = :filter_value_{i}' for i in range(30)
    )


def test_record_and_member_reads_follow_changes(pg):
    """The reads of records, of their enum members' value and of the
    builder's settings are cached per type; each change is seen at once."""

    class Direction(enum.Enum):
        up = "asc"

    class Rec:
        def __init__(self):
            self.column_name = "c"
            self.order_type = Direction.up

    rec = Rec()

    def expected():
        quote = pg.identifier_quote
        return f"SELECT * FROM {quote}t{quote} ORDER BY {quote}{rec.column_name}{quote} {rec.order_type.value}"

    def check():
        for _ in range(2):
            assert pg.build_select_query("t", [rec])[0] == expected()

    check()
    rec.column_name = "d"  # the instance
    check()
    Rec.column_name = property(lambda self: "e")  # a class data descriptor now comes first
    check()
    Direction.value = property(lambda self: "desc")  # the enumeration's own value
    check()
    del Direction.value
    Direction.up.__dict__["_value_"] = "DESC"  # the member's own entry
    check()
    pg.identifier_quote = "`"  # the builder
    check()


def test_super_init_follows_the_mro_and_rebinding():
    class Extra(sqlforge.DBQueryBuilder):
        def __init__(self):
            super().__init__()
            self.extra = True

    class Mixed(PostgreSQLQueryBuilder, Extra):
        pass  # PostgreSQLQueryBuilder's super().__init__() now finds Extra's

    stock = {"identifier_quote": '"', "supports_limit_offset": True, "use_ilike": True}
    for _ in range(2):
        assert vars(PostgreSQLQueryBuilder()) == stock
        assert vars(Mixed()) == {**stock, "extra": True}
    original = sqlforge.DBQueryBuilder.__init__
    try:
        sqlforge.DBQueryBuilder.__init__ = lambda self: setattr(self, "replaced", 1)
        assert vars(PostgreSQLQueryBuilder()) == {"replaced": 1, "use_ilike": True}
    finally:
        sqlforge.DBQueryBuilder.__init__ = original
    assert vars(PostgreSQLQueryBuilder()) == stock
