"""Plain-Python references of the SQL builders' lexical rules, and the
properties that the fuzz targets check against the native module.

Two targets, each a function of the raw fuzz input (bytes, decoded as UTF-8
with invalid bytes kept as lone surrogates, so that every input is a str and
non-ASCII storage widths are reached too):

- ``pg_query``: PostgreSQLQueryBuilder.validate_custom_query against
  `pg_query_allowed`, a tokenizer written from PostgreSQL's lexical rules
  (scan.l) as the README states them, plus metamorphic properties.
- ``identifiers``: quote_identifier of every dialect: PostgreSQL and SQL
  Server refuse exactly the names holding ':' or NUL with a ValueError
  naming them, and their quoting of every other name, parsed back by the
  doubling rule, gives the name again and is one opaque token for the query
  check; Oracle and Tibero accept exactly the
  names of `is_unquoted_identifier` and refuse the rest with a ValueError
  naming them.
- ``tsql_order_by``: MSSQLQueryBuilder.add_pagination adds ORDER BY (SELECT
  NULL) exactly when `tsql_has_top_level_order_by` finds no ORDER BY of the
  last statement outside parentheses, strings, quoted names and comments.

scripts/fuzz.sh runs these under libFuzzer (tests/fuzz/fuzz_main.py) against
an instrumented build; tests/fuzz/test_fuzz_corpus.py replays the stored
corpus through the same checks against the installed build.
"""

from velkor.common.schemas import DatabaseType
from velkor.inference_services import sqlforge

TARGETS = ("pg_query", "identifiers", "tsql_order_by")


def decode(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


# ---------------------------------------------------------------- PostgreSQL tokens

SPACE = " \t\n\r\f\v"


def _ident_start(c):
    return ("a" <= c <= "z") or ("A" <= c <= "Z") or c == "_" or ord(c) >= 0x80


def _tag_cont(c):
    return _ident_start(c) or "0" <= c <= "9"


def _ident_cont(c):
    return _tag_cont(c) or c == "$"


def _end_of_quoted(text, i, close):
    """At an opening quote: the index after the closing one ("" or '' doubled
    stands for the character); len(text) when unterminated."""
    i += 1
    while i < len(text):
        if text[i] == close:
            if text.startswith(close, i + 1):
                i += 2
                continue
            return i + 1
        i += 1
    return len(text)


def _end_of_escape_string(text, i):
    """At the quote of E'...': backslash escapes the next character."""
    i += 1
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
        elif c == "'":
            if text.startswith("'", i + 1):
                i += 2
            else:
                return i + 1
        else:
            i += 1
    return len(text)


def _dollar_delimiter(text, i):
    """At "$": the delimiter ($$ or $tag$) that opens a string here, or None."""
    j = i + 1
    if j < len(text) and text[j] != "$":
        if not _ident_start(text[j]):
            return None
        while j < len(text) and _tag_cont(text[j]):
            j += 1
    if j < len(text) and text[j] == "$":
        return text[i : j + 1]
    return None


def _end_of_block_comment(text, i):
    depth = 0
    while i < len(text):
        if text.startswith("/*", i):
            depth += 1
            i += 2
        elif text.startswith("*/", i):
            depth -= 1
            i += 2
            if depth == 0:
                return i
        else:
            i += 1
    return len(text)


def _skip_blank(text, i):
    """The position of the next token: white space and comments skipped."""
    while i < len(text):
        if text[i] in SPACE:
            i += 1
        elif text.startswith("--", i):
            while i < len(text) and text[i] not in "\r\n":
                i += 1
        elif text.startswith("/*", i):
            i = _end_of_block_comment(text, i)
        else:
            break
    return i


def pg_tokens(text):
    """PostgreSQL's tokens, as (kind, text) pairs: kind is "word", "string",
    "quoted", "number", ";" or "other". White space and comments are left out."""
    tokens = []
    i, n = 0, len(text)
    while (i := _skip_blank(text, i)) < n:
        c = text[i]
        start = i
        if c in "eE" and text.startswith("'", i + 1):
            i = _end_of_escape_string(text, i + 1)
            kind = "string"
        elif _ident_start(c):
            while i < n and _ident_cont(text[i]):
                i += 1
            kind = "word"
        elif c == "'":
            i, kind = _end_of_quoted(text, i, "'"), "string"
        elif c == '"':
            i, kind = _end_of_quoted(text, i, '"'), "quoted"
        elif c == "$" and (delimiter := _dollar_delimiter(text, i)) is not None:
            end = text.find(delimiter, i + len(delimiter))
            i, kind = (n if end < 0 else end + len(delimiter)), "string"
        elif "0" <= c <= "9":
            while i < n and ("0" <= text[i] <= "9" or text[i] in "._"):
                i += 1
            kind = "number"
        elif c == ";":
            i, kind = i + 1, ";"
        else:
            i, kind = i + 1, "other"
        tokens.append((kind, text[start:i]))
    return tokens


def _keyword(token):
    """The token as an upper-case keyword, or None (only ASCII letters fold)."""
    kind, text = token
    if kind != "word" or not text.isascii():
        return None
    return text.upper()


def pg_creates_function_or_copies(text):
    keywords = [_keyword(t) for t in pg_tokens(text)]
    kinds = [t[0] for t in pg_tokens(text)]
    for i, word in enumerate(keywords):
        if word == "COPY" and (i == 0 or kinds[i - 1] == ";"):
            return True
        if word == "CREATE" and (
            keywords[i + 1 : i + 2] == ["FUNCTION"]
            or keywords[i + 1 : i + 4] == ["OR", "REPLACE", "FUNCTION"]
        ):
            return True
    return False


def pg_query_allowed(text):
    """What PostgreSQLQueryBuilder.validate_custom_query should answer."""
    return text.count('"') % 2 == 0 and not pg_creates_function_or_copies(text)


# ---------------------------------------------------------------- T-SQL tokens


def _tsql_word_start(c):
    return ("a" <= c <= "z") or ("A" <= c <= "Z") or c in "_@#" or ord(c) >= 0x80


def _tsql_word_cont(c):
    return _tsql_word_start(c) or "0" <= c <= "9" or c == "$"


def tsql_tokens(text):
    """T-SQL's tokens as (kind, text) pairs, white space and comments left out."""
    tokens = []
    i, n = 0, len(text)
    while (i := _skip_blank(text, i)) < n:
        c = text[i]
        start = i
        if _tsql_word_start(c):
            while i < n and _tsql_word_cont(text[i]):
                i += 1
            kind = "word"
        elif c in "'\"":
            i, kind = _end_of_quoted(text, i, c), "quoted"
        elif c == "[":
            i, kind = _end_of_quoted(text, i, "]"), "quoted"
        elif "0" <= c <= "9":
            while i < n and ("0" <= text[i] <= "9" or text[i] == "."):
                i += 1
            kind = "number"
        else:
            i, kind = i + 1, c if c in ";()" else "other"
        tokens.append((kind, text[start:i]))
    return tokens


def tsql_has_top_level_order_by(text):
    """Whether the last statement (the last one with any token) has ORDER BY
    outside parentheses."""
    statements, current = [], []
    for token in tsql_tokens(text):
        if token[0] == ";":
            statements.append(current)
            current = []
        else:
            current.append(token)
    statements = [s for s in statements + [current] if s]
    if not statements:
        return False
    depth, words = 0, []
    for kind, token in statements[-1]:
        if kind == "(":
            depth += 1
        elif kind == ")":
            depth = max(depth - 1, 0)
        words.append(token.upper() if kind == "word" and token.isascii() and depth == 0 else None)
    return any(a == "ORDER" and b == "BY" for a, b in zip(words, words[1:]))


# ---------------------------------------------------------------- identifiers


def is_unquoted_identifier(name):
    """Oracle and Tibero's unquoted names: dot-separated parts, each a letter
    followed by letters, digits, '_', '$' or '#' (of any script)."""
    return all(
        part and part[0].isalpha() and all(c.isalnum() or c in "_$#" for c in part[1:])
        for part in name.split(".")
    )


def unquote(quoted, open_, close):
    """The name inside `open_`...`close` with every `close` doubled, or None
    when `quoted` is not exactly one such identifier."""
    if len(quoted) < 2 or quoted[0] != open_ or quoted[-1] != close:
        return None
    inner, name, i = quoted[1:-1], [], 0
    while i < len(inner):
        if inner[i] == close:
            if not inner.startswith(close, i + 1):
                return None  # a lone closing quote would end the identifier early
            i += 1
        name.append(inner[i])
        i += 1
    return "".join(name)


# ---------------------------------------------------------------- the checks

_builders = {}


def builder(db_type):
    if db_type not in _builders:
        _builders[db_type] = sqlforge.DBQueryBuilderFactory.get_builder(db_type)
    return _builders[db_type]


def _ascii_swapcase(text):
    return text.translate(_SWAP)


_SWAP = str.maketrans(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
)


def check_pg_query(text):
    pg = builder(DatabaseType.postgresql)
    got = pg.validate_custom_query(text)
    assert got is pg_query_allowed(text), (text, got)
    # Letter case of keywords, E'' prefixes and dollar tags (changed alike at
    # both ends) does not matter.
    assert pg.validate_custom_query(_ascii_swapcase(text)) is got, text
    # A finished statement before it changes nothing.
    assert pg.validate_custom_query("SELECT 1;\n" + text) is got, text
    # Neither does a comment before it, nor white space after it.
    assert pg.validate_custom_query("/* a /* nested */ comment */" + text + " \n") is got, text


def check_identifier(name):
    quotable = ":" not in name and "\0" not in name
    for db_type, open_, close in ((DatabaseType.postgresql, '"', '"'), (DatabaseType.mssql, "[", "]")):
        try:
            quoted = builder(db_type).quote_identifier(name)
        except ValueError as exc:
            assert not quotable, (db_type, name, exc)
            assert repr(name) in str(exc), (db_type, name, exc)
            continue
        assert quotable, (db_type, name, quoted)
        assert unquote(quoted, open_, close) == name, (db_type, name, quoted)
    if quotable:
        # One token, opaque to the query check: a keyword inside stays
        # inside, and the scan goes on right after it.
        pg = builder(DatabaseType.postgresql)
        quoted = pg.quote_identifier(name)
        assert pg_tokens(quoted) == [("quoted", quoted)], (name, quoted)
        assert pg.validate_custom_query(f"SELECT 1 AS {quoted}") is True, (name, quoted)
        assert pg.validate_custom_query(f"SELECT {quoted}; COPY t TO STDOUT") is False, (name, quoted)

    valid = is_unquoted_identifier(name)
    for db_type in (DatabaseType.oracle, DatabaseType.tibero):
        oracle = builder(db_type)
        try:
            written = oracle.quote_identifier(name)
        except ValueError as exc:
            assert not valid, (db_type, name, exc)
            assert repr(name) in str(exc), (db_type, name, exc)
        else:
            assert valid, (db_type, name, written)
            assert written == name, (db_type, name, written)


def check_tsql_order_by(text):
    paged = builder(DatabaseType.mssql).add_pagination(text, 10, None)
    added = "" if tsql_has_top_level_order_by(text) else " ORDER BY (SELECT NULL)"
    assert paged == f"{text}{added} OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY", (text, paged)


CHECKS = {"pg_query": check_pg_query, "identifiers": check_identifier,
          "tsql_order_by": check_tsql_order_by}


def check(target, data: bytes):
    CHECKS[target](decode(data))
