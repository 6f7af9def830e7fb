// Producers, consumers and receives for the queue backends' tests: each
// records a failure with the backend's error text and hands back an empty
// value rather than stopping the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

#include "queue/queue.hpp"

namespace qelt::test {

using Msg = std::optional<QELTQueueMessage>;

inline std::unique_ptr<QELTQueueProducer> producer(QELTQueue& q) {
    auto p = q.create_producer();
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().fmt());
    return p.ok() ? std::move(p).value() : nullptr;
}

inline std::unique_ptr<QELTQueueConsumer> consumer(QELTQueue& q, std::string_view tag = "worker") {
    auto c = q.create_consumer(tag);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().fmt());
    return c.ok() ? std::move(c).value() : nullptr;
}

inline Msg take(QELTQueueConsumer& c) {
    auto r = c.receive();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
    return r.ok() ? std::move(r).value() : Msg();
}

}  // namespace qelt::test
