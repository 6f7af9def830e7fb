#include "context/service_context.hpp"

#include <gtest/gtest.h>

#include "../log/log_test_util.hpp"
#include "config/config_manager.hpp"
#include "fs/file_system.hpp"

namespace qelt {
namespace {

using testing_util::read_lines;
using testing_util::ScopedCwd;
using testing_util::ScopedEnv;
using testing_util::TempDir;
using testing_util::write_file;

TEST(QELTServiceContext, CopiesShareLoggerManagerAndBus) {
    TempDir tmp;
    auto logger = QELTLogger::create(QELTLogConfig{}, QELTFileSystem(tmp.path()));
    ASSERT_TRUE(logger.ok());
    const auto ctx = QELTServiceContext::new_with(QELTFileSystem(tmp.path(), tmp.path() / "data"),
                                                  std::move(logger).value(), QELTConfigManager(), QELTHookBus{});
    const auto copy = ctx;
    EXPECT_EQ(copy.fs().app_data_root(), tmp.path() / "data");
    EXPECT_TRUE(copy.logger().shares_pipeline_with(ctx.logger()));
    EXPECT_TRUE(copy.config().shares_store_with(ctx.config()));
    EXPECT_EQ(&copy.hooks(), &ctx.hooks());
    EXPECT_EQ(ctx.metrics_registry(), nullptr);

    // Registration through a copy reaches the bus every sharer emits on.
    int calls = 0;
    copy.hooks().register_handler(QELTHookKind::Startup, "x",
                                  [&calls](const QELTServiceContext&, const QELTHookEvent&) {
                                      ++calls;
                                      return QELTStatus{};
                                  });
    ASSERT_TRUE(ctx.hooks().emit_with(QELTHookKind::Startup, ctx, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(calls, 1);
}

TEST(QELTServiceContext, NewDefaultReadsTheWorkingFolder) {
    struct Row {
        const char* yaml;  // config/qel.yaml, or null for none
        const char* env;   // QELT_FS__APP_DATA_ROOT, or null
        std::filesystem::path expected_relative;
    };
    const Row rows[] = {
        {nullptr, nullptr, ".qel"},
        {"fs:\n  app_data_root: data\n", nullptr, "data"},
        {"fs:\n  app_data_root: data\n", "from-env", "from-env"},
    };
    for (const auto& row : rows) {
        TempDir tmp;
        if (row.yaml) write_file(tmp.path() / "config" / "qel.yaml", row.yaml);
        ScopedEnv env("QELT_FS__APP_DATA_ROOT", row.env);
        ScopedCwd cwd(tmp.path());
        auto ctx = QELTServiceContext::new_default();
        ASSERT_TRUE(ctx.ok()) << ctx.error().fmt();
        EXPECT_EQ(ctx->fs().project_root(), std::filesystem::current_path());
        EXPECT_EQ(ctx->fs().app_data_root(), std::filesystem::current_path() / row.expected_relative);
        EXPECT_EQ(ctx->metrics_registry(), nullptr);
        EXPECT_EQ(ctx->hooks().handler_count(QELTHookKind::Startup), 0u);
    }
}

TEST(QELTServiceContext, AbsoluteDataRootAndLogSettingsFromConfiguration) {
    TempDir tmp;
    const auto data = tmp.path() / "abs-data";
    ScopedEnv env("QELT_FS__APP_DATA_ROOT", data.c_str());
    ScopedEnv name("QELT_LOG__FILE_NAME", "ctx.log");
    ScopedCwd cwd(tmp.path());
    {
        auto ctx = QELTServiceContext::new_default();
        ASSERT_TRUE(ctx.ok());
        EXPECT_EQ(ctx->fs().app_data_root(), data);
        ASSERT_TRUE(ctx->logger().log_message(QELTLogLevel::Info, "QELT.Lifecycle", "x").ok());
    }
    EXPECT_EQ(read_lines(data / "logs" / "ctx.log").size(), 1u);
}

TEST(QELTServiceContext, UnreadableConfigurationFails) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "config" / "qel.yaml");
    ScopedCwd cwd(tmp.path());
    auto ctx = QELTServiceContext::new_default();
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind(), QELTErrorKind::Io);
    EXPECT_EQ(ctx.error().fmt().rfind("IO error: ", 0), 0u);
}

}  // namespace
}  // namespace qelt
