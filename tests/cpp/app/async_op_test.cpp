#include "app/async_op.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelt {
namespace {

QELTAsyncOp leaf(std::vector<std::string>& trace, bool fail) {
    trace.push_back("leaf");
    if (fail) co_return QELTStatus(QELTError::other("leaf failed"));
    co_return QELTStatus{};
}

QELTAsyncOp chain(std::vector<std::string>& trace, bool fail) {
    trace.push_back("chain");
    QELTStatus first = co_await QELTAsyncOp::ready();
    QELTAsyncOp inner = leaf(trace, fail);
    QELTStatus second = co_await inner;
    trace.push_back("after leaf");
    if (!first) co_return first;
    co_return second;
}

TEST(QELTAsyncOp, RunsLazilyOnTheCallingThreadAndYieldsOnce) {
    for (bool fail : {false, true}) {
        std::vector<std::string> trace;
        QELTAsyncOp op = chain(trace, fail);
        EXPECT_TRUE(trace.empty());
        QELTStatus status = op.wait();
        EXPECT_EQ(trace, (std::vector<std::string>{"chain", "leaf", "after leaf"}));
        EXPECT_EQ(status.ok(), !fail);
        if (fail) {
            EXPECT_EQ(status.error().fmt(), "leaf failed");
        }

        QELTStatus again = op.wait();
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().fmt(), "Invalid state: asynchronous operation already consumed");
    }
}

TEST(QELTAsyncOp, ReadyValueAndDroppedOperation) {
    QELTAsyncOp ready = QELTAsyncOp::ready(QELTError::hook("h"));
    EXPECT_EQ(ready.wait().error().fmt(), "Hook error: h");
    EXPECT_FALSE(ready.wait().ok());

    // Never driven: dropping it destroys the frame without running it.
    std::vector<std::string> trace;
    { QELTAsyncOp never = chain(trace, false); }
    EXPECT_TRUE(trace.empty());
}

}  // namespace
}  // namespace qelt
