// The modules that Python code describes: plain records of a name, a
// criticality flag, a priority and dependency names. Their phases succeed at
// once and never call back into Python, so what a Python-described module
// brings to an application is its place in the order and its criticality.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module.hpp"

namespace qelt {

struct QELTPythonModuleRecord {
    std::string name;
    std::vector<std::string> dependencies;
    std::int32_t priority = 0;
    bool is_critical = true;

    QELTPythonModuleRecord() = default;
    explicit QELTPythonModuleRecord(std::string n) : name(std::move(n)) {}

    std::vector<std::string_view> dependency_views() const {
        return std::vector<std::string_view>(dependencies.begin(), dependencies.end());
    }
};

// A record only; it fulfils neither contract.
class QELTPythonModule {
public:
    QELTPythonModule() = default;
    explicit QELTPythonModule(QELTPythonModuleRecord r) : record(std::move(r)) {}
    QELTPythonModuleRecord record;
};

class QELTPythonServiceModule final : public ServiceModule {
public:
    QELTPythonServiceModule() = default;
    explicit QELTPythonServiceModule(QELTPythonModuleRecord r) : record(std::move(r)) {}

    std::string_view name() const override { return record.name; }
    bool is_critical() const override { return record.is_critical; }
    std::int32_t priority() const override { return record.priority; }
    std::vector<std::string_view> dependencies() const override { return record.dependency_views(); }

    QELTPythonModuleRecord record;
};

// Shared by the two asynchronous wrapper classes: every phase completes at its
// first poll with success.
class QELTPythonAsyncRecordModule : public AsyncServiceModule {
public:
    QELTPythonAsyncRecordModule() = default;
    explicit QELTPythonAsyncRecordModule(QELTPythonModuleRecord r) : record(std::move(r)) {}

    std::string_view name() const override { return record.name; }
    bool is_critical() const override { return record.is_critical; }
    std::int32_t priority() const override { return record.priority; }
    std::vector<std::string_view> dependencies() const override { return record.dependency_views(); }

    QELTAsyncOp init(const QELTServiceContext&) override { return QELTAsyncOp::ready(); }
    QELTAsyncOp before_start(const QELTServiceContext&) override { return QELTAsyncOp::ready(); }
    QELTAsyncOp start(const QELTServiceContext&) override { return QELTAsyncOp::ready(); }
    QELTAsyncOp after_start(const QELTServiceContext&) override { return QELTAsyncOp::ready(); }
    QELTAsyncOp before_shutdown(const QELTServiceContext&) override { return QELTAsyncOp::ready(); }
    QELTAsyncOp shutdown(const QELTServiceContext&) override { return QELTAsyncOp::ready(); }
    QELTAsyncOp after_shutdown(const QELTServiceContext&) override { return QELTAsyncOp::ready(); }

    QELTPythonModuleRecord record;
};

class QELTPythonAsyncServiceModule final : public QELTPythonAsyncRecordModule {
public:
    using QELTPythonAsyncRecordModule::QELTPythonAsyncRecordModule;
};

class QELTPythonModuleAdapter final : public QELTPythonAsyncRecordModule {
public:
    using QELTPythonAsyncRecordModule::QELTPythonAsyncRecordModule;
};

}  // namespace qelt
