// The AMQP queue backend's publish and consume-and-ack throughput on the
// broker named by QELT_TEST_AMQP_URL, beside pika on the same broker (it runs
// bench/amqp_queue.py and prints ratios).
#include "queue/backends/amqp_queue.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "peer.hpp"

namespace {

const char* broker_url() { return std::getenv("QELT_TEST_AMQP_URL"); }

struct Bench {
    std::string name = "qelt-bench-" + qelt::new_uuid_v4();
    std::shared_ptr<qelt::QELTRabbitMQQueue> queue;
    std::unique_ptr<qelt::QELTQueueProducer> producer;

    bool open(benchmark::State& state) {
        if (!broker_url()) {
            state.SkipWithError("QELT_TEST_AMQP_URL unset");
            return false;
        }
        auto q = qelt::QELTRabbitMQQueue::create(name, broker_url());
        if (!q) {
            state.SkipWithError(q.error().fmt().c_str());
            return false;
        }
        queue = *q;
        producer = std::move(queue->create_producer()).value();
        return true;
    }
    bool wait_for_count(benchmark::IterationCount n) {
        for (int i = 0; i < 10000; ++i) {
            auto stats = queue->get_stats();
            if (!stats) return false;
            if (stats->message_count == static_cast<std::uint64_t>(n)) return true;
        }
        return false;
    }
    ~Bench() {
        if (queue) (void)queue->delete_queue();
    }
};

qelt::QELTQueueMessage sample() { return qelt::QELTQueueMessage::create(std::string(64, 'x')); }

void BM_Publish(benchmark::State& state) {
    Bench b;
    if (!b.open(state)) return;
    benchmark::IterationCount left = state.max_iterations;
    for (auto _ : state) {
        if (!b.producer->send(sample())) {
            state.SkipWithError("send failed");
            break;
        }
        // A publish is done once handed to the connection's I/O thread; the
        // run is timed until the broker counts them all (pika's publish
        // returns once its frames are written, so this is the stricter
        // measure). The broker's count may trail its intake a little, hence
        // the repeated question.
        if (--left == 0 && !b.wait_for_count(state.max_iterations)) {
            state.SkipWithError("the broker does not hold every message");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish)->Iterations(20000)->Repetitions(3)->UseRealTime();

void BM_ConsumeAck(benchmark::State& state) {
    Bench b;
    if (!b.open(state)) return;
    for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i)
        if (!b.producer->send(sample())) {
            state.SkipWithError("send failed");
            return;
        }
    auto consumer = std::move(b.queue->create_consumer("bench")).value();
    for (auto _ : state) {
        auto m = consumer->receive();
        if (!m || !m->has_value() || !consumer->ack((*m)->id)) {
            state.SkipWithError("receive or ack failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsumeAck)->Iterations(20000)->Repetitions(3)->UseRealTime();

// Acknowledging by id while many deliveries are held: each ack finds its
// delivery among all those the consumer handed out, so the cost per ack
// should not grow with their number. Only the acks are timed.
void BM_AckWhileHolding(benchmark::State& state) {
    Bench b;
    if (!b.open(state)) return;
    const auto held = state.range(0);
    auto consumer = std::move(b.queue->create_consumer("bench")).value();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> ids;
        for (std::int64_t i = 0; i < held; ++i)
            if (!b.producer->send(sample())) return state.SkipWithError("send failed");
        for (std::int64_t i = 0; i < held; ++i) {
            auto m = consumer->receive();
            if (!m || !m->has_value()) return state.SkipWithError("receive failed");
            ids.push_back((*m)->id);
        }
        state.ResumeTiming();
        // Newest first: the oldest records are found last.
        for (auto it = ids.rbegin(); it != ids.rend(); ++it)
            if (!consumer->ack(*it)) return state.SkipWithError("ack failed");
    }
    state.SetItemsProcessed(state.iterations() * held);
}
BENCHMARK(BM_AckWhileHolding)->Arg(250)->Arg(4000)->Iterations(2)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qelt::bench::BestRunRecorder recorder;
    if (!qelt::bench::run_benchmarks(argc, argv, recorder)) return 1;
    if (!broker_url()) return 0;

    const std::string out = qelt::bench::run_peer("amqp_queue.py", std::string("'") + broker_url() + "'");
    if (out.empty()) return 0;
    const double py_pub = qelt::bench::json_number(out, "publish_per_s");
    const double py_con = qelt::bench::json_number(out, "consume_ack_per_s");
    const double pub = recorder.items_per_s["BM_Publish"];
    const double con = recorder.items_per_s["BM_ConsumeAck"];
    std::printf("\n%-22s %12s %12s %8s\n", "", "qelt /s", "pika /s", "ratio");
    std::printf("%-22s %12.0f %12.0f %7.1fx\n", "publish", pub, py_pub, py_pub > 0 ? pub / py_pub : 0.0);
    std::printf("%-22s %12.0f %12.0f %7.1fx\n", "consume + ack", con, py_con, py_con > 0 ? con / py_con : 0.0);
    const double few = recorder.items_per_s["BM_AckWhileHolding/250"];
    const double many = recorder.items_per_s["BM_AckWhileHolding/4000"];
    if (few > 0 && many > 0)
        std::printf("acks per second holding 250: %.0f, holding 4,000: %.0f (ratio %.2f)\n", few, many, many / few);
    return 0;
}
