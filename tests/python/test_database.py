import pytest

import qelt

RECORDS = ["QELTDatabaseConfig", "QELTDatabasePool", "QELTDBRow", "QELTDBResult", "ColumnDefinition",
           "IndexDefinition", "ForeignKeyDefinition", "SortOrder", "Pagination", "QueryBuilder"]
TOP = ["QELTDatabaseConfig", "QELTDatabasePool", "QELTDBRow", "QELTDBResult", "DatabaseType"]
SUB = ["QELTDatabaseConfig", "QELTDBRow", "QELTDBResult", "ColumnDefinition", "IndexDefinition",
       "ForeignKeyDefinition", "ComparisonOperator", "SortOrder", "Pagination", "QueryBuilder", "JoinType"]

ENUMS = {
    "DatabaseType": ["Postgres", "MySQL", "SQLite"],
    "ComparisonOperator": ["Equal", "NotEqual", "GreaterThan", "GreaterThanOrEqual", "LessThan", "LessThanOrEqual",
                           "Like", "ILike", "In", "NotIn", "IsNull", "IsNotNull", "Between"],
    "JoinType": ["Inner", "Left", "Right", "Full"],
}


def cls(name):
    return getattr(qelt, name) if hasattr(qelt, name) else getattr(qelt.database, name)


def test_placement():
    start = qelt.__all__.index("QELTDatabaseConfig")
    assert qelt.__all__[start:start + len(TOP)] == TOP
    assert qelt.database.__all__ == SUB
    for name in ["QELTDatabaseConfig", "QELTDBRow", "QELTDBResult"]:
        assert getattr(qelt, name) is getattr(qelt.database, name)
    for name in ["QELTDatabasePool", "DatabaseType"]:
        assert not hasattr(qelt.database, name)
    for name in set(SUB) - set(TOP):
        assert not hasattr(qelt, name)
        assert name not in qelt.__all__


@pytest.mark.parametrize("name", RECORDS + list(ENUMS))
def test_no_class_can_be_instantiated(name):
    with pytest.raises(TypeError):
        cls(name)()


@pytest.mark.parametrize("name", RECORDS)
def test_records_are_bare(name):
    c = cls(name)
    assert c.__doc__ is None
    assert not [n for n in vars(c) if not n.startswith("__")]
    with pytest.raises(TypeError):
        type("Sub", (c,), {})


ENUM_ROWS = [(e, i, m) for e, members in ENUMS.items() for i, m in enumerate(members)]


@pytest.mark.parametrize("enum, value, member", ENUM_ROWS)
def test_enum_members(enum, value, member):
    c = cls(enum)
    obj = getattr(c, member)
    assert type(obj) is c
    assert int(obj) == value
    assert repr(obj) == f"{enum}.{member}"
    assert str(obj) == repr(obj)
    assert getattr(c, member) is obj


def test_enum_member_order_and_identity():
    for enum, members in ENUMS.items():
        c = cls(enum)
        assert [n for n in vars(c) if not n.startswith("__")] == members
        objs = [getattr(c, m) for m in members]
        for i, a in enumerate(objs):
            for b in objs[i + 1:]:
                assert a != b
    assert qelt.DatabaseType.Postgres is not qelt.database.JoinType.Inner
    assert qelt.DatabaseType.Postgres != qelt.database.JoinType.Inner
    assert int(qelt.DatabaseType.Postgres) == int(qelt.database.JoinType.Inner) == 0


def test_enum_classes_are_immutable():
    with pytest.raises((AttributeError, TypeError)):
        qelt.DatabaseType.Postgres = qelt.DatabaseType.MySQL
    with pytest.raises((AttributeError, TypeError)):
        qelt.database.JoinType.Cross = 4
    assert int(qelt.DatabaseType.Postgres) == 0


def test_named_edge_cases():
    assert int(qelt.database.ComparisonOperator.Between) == 12
    assert repr(qelt.database.JoinType.Full) == "JoinType.Full"
    assert repr(qelt.DatabaseType.SQLite) == "DatabaseType.SQLite"
    assert not hasattr(qelt.database, "DatabaseType")
    assert not hasattr(qelt, "ComparisonOperator")
    assert qelt.QELTDBRow is qelt.database.QELTDBRow
