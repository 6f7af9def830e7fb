// Throughput of the Redis-list queue: one message created, sent (RPUSH),
// received (BLPOP) and acknowledged per iteration, each a round trip on the
// producer's or consumer's own connection; beside redis-py doing the same
// with RPUSH, BLPOP and json (bench/queue_redis.py, run at the end on the same
// server; the ratio is printed). The server comes from QELT_BENCH_REDIS_URL,
// else QELT_TEST_REDIS_URL, else redis://127.0.0.1:6379.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "peer.hpp"
#include "queue/backends/redis_queue.hpp"

namespace {

const std::string kPayload(64, 'x');

std::string bench_url() {
    for (const char* var : {"QELT_BENCH_REDIS_URL", "QELT_TEST_REDIS_URL"})
        if (const char* v = std::getenv(var); v && *v) return v;
    return "redis://127.0.0.1:6379";
}

// The benchmark queue, emptied, with a producer and a consumer; false (and
// the run skipped) when the server cannot be used.
struct Endpoints {
    std::shared_ptr<qelt::QELTRedisQueue> queue;
    std::unique_ptr<qelt::QELTQueueProducer> producer;
    std::unique_ptr<qelt::QELTQueueConsumer> consumer;

    bool open(benchmark::State& state) {
        auto q = qelt::QELTRedisQueue::create("qelt-bench-queue", bench_url());
        if (!q.ok()) {
            state.SkipWithError(q.error().fmt().c_str());
            return false;
        }
        queue = std::move(q).value();
        (void)queue->purge();
        auto p = queue->create_producer();
        auto c = queue->create_consumer("bench");
        if (!p.ok() || !c.ok()) {
            state.SkipWithError("no Redis server");
            return false;
        }
        producer = std::move(p).value();
        consumer = std::move(c).value();
        return true;
    }
};

void BM_RedisSendReceiveAck(benchmark::State& state) {
    Endpoints e;
    if (!e.open(state)) return;
    for (auto _ : state) {
        auto sent = e.producer->send(qelt::QELTQueueMessage::create(kPayload));
        auto got = e.consumer->receive();
        if (!sent.ok() || !got.ok() || !got.value()) {
            state.SkipWithError("send or receive failed");
            break;
        }
        (void)e.consumer->ack(got.value()->id);
    }
    state.SetItemsProcessed(state.iterations());
    (void)e.queue->purge();
}
BENCHMARK(BM_RedisSendReceiveAck)->UseRealTime()->Iterations(5000)->Repetitions(3);

// A batch of 100 in one send_batch, then 100 receives.
void BM_RedisBatchOf100(benchmark::State& state) {
    Endpoints e;
    if (!e.open(state)) return;
    for (auto _ : state) {
        std::vector<qelt::QELTQueueMessage> batch;
        for (int i = 0; i < 100; ++i) batch.push_back(qelt::QELTQueueMessage::create(kPayload));
        (void)e.producer->send_batch(std::move(batch));
        for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(e.consumer->receive());
    }
    state.SetItemsProcessed(state.iterations() * 100);
    (void)e.queue->purge();
}
BENCHMARK(BM_RedisBatchOf100)->UseRealTime()->Iterations(50)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    qelt::bench::BestRunRecorder recorder;
    if (!qelt::bench::run_benchmarks(argc, argv, recorder)) return 1;

    const std::string out = qelt::bench::run_peer("queue_redis.py", std::string("'") + bench_url() + "'");
    if (out.empty()) return 0;
    const double py_rate = qelt::bench::json_number(out, "send_receive_per_s");
    const double rate = recorder.items_per_s["BM_RedisSendReceiveAck"];
    std::printf("\nredis-py RPUSH + BLPOP (json):              %10.0f per s\n", py_rate);
    std::printf("QELTRedisQueue send + receive + ack:        %10.0f per s\n", rate);
    std::printf("QELTRedisQueue send_batch(100) + receives:  %10.0f per s\n",
                recorder.items_per_s["BM_RedisBatchOf100"]);
    if (py_rate > 0) std::printf("Ratio: %.2fx\n", rate / py_rate);
    return 0;
}
