// Database query vocabulary: the database type, the query-building
// enumerations and the record classes Python can name but not create.
#include "database/query_vocabulary.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// A record class with no constructor, members or docstring.
template <class T>
void add_record(TypeRegistry& reg, const char* name) {
    reg.add(Class<T>(name, nullptr).finish());
}

void define(TypeRegistry& reg) {
    add_record<QELTDatabaseConfig>(reg, "QELTDatabaseConfig");
    add_record<QELTDatabasePool>(reg, "QELTDatabasePool");
    add_record<QELTDBRow>(reg, "QELTDBRow");
    add_record<QELTDBResult>(reg, "QELTDBResult");
    add_record<ColumnDefinition>(reg, "ColumnDefinition");
    add_record<IndexDefinition>(reg, "IndexDefinition");
    add_record<ForeignKeyDefinition>(reg, "ForeignKeyDefinition");
    add_record<SortOrder>(reg, "SortOrder");
    add_record<Pagination>(reg, "Pagination");
    add_record<QueryBuilder>(reg, "QueryBuilder");

    reg.add(Enum<DatabaseType>("DatabaseType", nullptr)
                .value("Postgres", DatabaseType::Postgres)
                .value("MySQL", DatabaseType::MySQL)
                .value("SQLite", DatabaseType::SQLite)
                .finish());

    reg.add(Enum<ComparisonOperator>("ComparisonOperator", nullptr)
                .value("Equal", ComparisonOperator::Equal)
                .value("NotEqual", ComparisonOperator::NotEqual)
                .value("GreaterThan", ComparisonOperator::GreaterThan)
                .value("GreaterThanOrEqual", ComparisonOperator::GreaterThanOrEqual)
                .value("LessThan", ComparisonOperator::LessThan)
                .value("LessThanOrEqual", ComparisonOperator::LessThanOrEqual)
                .value("Like", ComparisonOperator::Like)
                .value("ILike", ComparisonOperator::ILike)
                .value("In", ComparisonOperator::In)
                .value("NotIn", ComparisonOperator::NotIn)
                .value("IsNull", ComparisonOperator::IsNull)
                .value("IsNotNull", ComparisonOperator::IsNotNull)
                .value("Between", ComparisonOperator::Between)
                .finish());

    reg.add(Enum<JoinType>("JoinType", nullptr)
                .value("Inner", JoinType::Inner)
                .value("Left", JoinType::Left)
                .value("Right", JoinType::Right)
                .value("Full", JoinType::Full)
                .finish());
}

}  // namespace

QELT_PY_AREA(database, 170, define);

}  // namespace qelt::py
