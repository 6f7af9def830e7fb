// Throughput of the in-process queue: one message created, sent, received
// and acknowledged per iteration, beside Python's queue.Queue put + get
// (bench/queue_memory.py, run at the end; the ratio is printed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "peer.hpp"
#include "queue/backends/memory_queue.hpp"

namespace {

const std::string kPayload(64, 'x');

// The whole round: a new message (id, clock), send, receive, ack.
void BM_SendReceiveAck(benchmark::State& state) {
    auto q = qelt::QELTMemoryQueue::create("bench");
    auto producer = std::move(q->create_producer()).value();
    auto consumer = std::move(q->create_consumer("worker")).value();
    for (auto _ : state) {
        auto m = qelt::QELTQueueMessage::create(kPayload);
        (void)producer->send(std::move(m));
        auto got = consumer->receive();
        (void)consumer->ack(got.value()->id);
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendReceiveAck)->Repetitions(5);

// The same with a backlog of 1,000 waiting messages, so the deque is never empty.
void BM_SendReceiveAckBacklog(benchmark::State& state) {
    auto q = qelt::QELTMemoryQueue::create("bench");
    auto producer = std::move(q->create_producer()).value();
    auto consumer = std::move(q->create_consumer("worker")).value();
    for (int i = 0; i < 1000; ++i) (void)producer->send(qelt::QELTQueueMessage::create(kPayload));
    for (auto _ : state) {
        (void)producer->send(qelt::QELTQueueMessage::create(kPayload));
        auto got = consumer->receive();
        (void)consumer->ack(got.value()->id);
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendReceiveAckBacklog)->Repetitions(5);

// Keeps the console output and the best repetition of each benchmark (the
// Python peer also reports its best run), so a busy machine skews both alike.
}  // namespace

int main(int argc, char** argv) {
    qelt::bench::BestRunRecorder recorder;
    if (!qelt::bench::run_benchmarks(argc, argv, recorder)) return 1;

    const std::string out = qelt::bench::run_peer("queue_memory.py");
    if (out.empty()) return 0;
    const double py_rate = qelt::bench::json_number(out, "put_get_per_s");
    const double rate = recorder.items_per_s["BM_SendReceiveAck"];
    const double backlog_rate = recorder.items_per_s["BM_SendReceiveAckBacklog"];
    std::printf("\nqueue.Queue put + get:                %12.0f per s\n", py_rate);
    std::printf("QELTMemoryQueue send + receive + ack: %12.0f per s (with a backlog: %.0f)\n", rate, backlog_rate);
    if (py_rate > 0) std::printf("Ratio: %.1fx (with a backlog: %.1fx)\n", rate / py_rate, backlog_rate / py_rate);
    return 0;
}
