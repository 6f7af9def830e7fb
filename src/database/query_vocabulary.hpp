// Names for database kinds and the terms of query building. Nothing connects
// to a database or builds query text; these exist so Python code can refer to
// them.
#pragma once

#include <cstdint>

namespace qelt {

enum class DatabaseType : std::uint8_t { Postgres, MySQL, SQLite };

enum class ComparisonOperator : std::uint8_t {
    Equal,
    NotEqual,
    GreaterThan,
    GreaterThanOrEqual,
    LessThan,
    LessThanOrEqual,
    Like,
    ILike,
    In,
    NotIn,
    IsNull,
    IsNotNull,
    Between,
};

enum class JoinType : std::uint8_t { Inner, Left, Right, Full };

// Records with no content yet: they can be named, never created.
struct QELTDatabaseConfig {};
struct QELTDatabasePool {};
struct QELTDBRow {};
struct QELTDBResult {};
struct ColumnDefinition {};
struct IndexDefinition {};
struct ForeignKeyDefinition {};
struct SortOrder {};
struct Pagination {};
struct QueryBuilder {};

}  // namespace qelt
