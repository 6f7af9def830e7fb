#include "net/redis_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "support/fork_child.hpp"
#include "support/redis_server.hpp"
#include "support/refusing_port.hpp"

namespace qelt::net {
namespace {

using namespace std::chrono_literals;
using test::FullListener;
using test::PrivateRedis;

constexpr int kDb = 10;

// ---- URL

struct UrlCase {
    const char* url;
    const char* host;
    int port;
    int db;
    const char* user;      // null: none
    const char* password;  // null: none
};

TEST(RedisUrl, ParsesTheAcceptedForms) {
    const UrlCase cases[] = {
        {"redis://127.0.0.1", "127.0.0.1", 6379, 0, nullptr, nullptr},
        {"redis://localhost:6380/", "localhost", 6380, 0, nullptr, nullptr},
        {"REDIS://host:1/15", "host", 1, 15, nullptr, nullptr},
        {"redis://:pw@host", "host", 6379, 0, nullptr, "pw"},
        {"redis://alice:s%40cret%2F@host:7000/2", "host", 7000, 2, "alice", "s@cret/"},
        {"redis://u:p@ss@host", "host", 6379, 0, "u", "p@ss"},
        {"redis://[::1]:6390/3", "::1", 6390, 3, nullptr, nullptr},
        {"redis://:@host", "host", 6379, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = parse_redis_url(c.url);
        ASSERT_TRUE(r.ok()) << r.failure().text;
        const auto& ep = r.value();
        EXPECT_EQ(ep.host, c.host);
        EXPECT_EQ(ep.port, c.port);
        EXPECT_EQ(ep.db, static_cast<std::uint32_t>(c.db));
        EXPECT_EQ(ep.username.has_value(), c.user != nullptr);
        if (c.user && ep.username) {
            EXPECT_EQ(*ep.username, c.user);
        }
        EXPECT_EQ(ep.password.has_value(), c.password != nullptr);
        if (c.password && ep.password) {
            EXPECT_EQ(*ep.password, c.password);
        }
    }
}

TEST(RedisUrl, RefusesOtherFormsWithoutRepeatingTheUrl) {
    const char* bad[] = {
        "http://:Secret9@host",
        "rediss://:Secret9@host",
        "unix:///tmp/Secret9.sock",
        "redis://:Secret9@",
        "redis://:Secret9@host:0",
        "redis://:Secret9@host:65536",
        "redis://:Secret9@host:abc",
        "redis://:Secret9@host:",
        "redis://:Secret9@host/x",
        "redis://:Secret9@host/-1",
        "redis://Secret9@host",
        "redis://:Secret9@host/0?timeout=1",
        "redis://:Secret9%zz@host",
        "redis://:Secret9@[::1",
        "Secret9",
        "",
    };
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        auto r = parse_redis_url(url);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.failure().kind, RedisFailureKind::InvalidUrl);
        EXPECT_EQ(r.failure().text.find("Secret9"), std::string::npos) << r.failure().text;
        EXPECT_FALSE(r.failure().may_have_reached_server);
    }
}

// The system reads a host only up to a NUL: a URL that names one server must
// never reach another.
TEST(RedisUrl, RefusesANulInAnyPart) {
    using namespace std::string_literals;
    const std::string bad[] = {
        "redis://127.0.0.1\0elsewhere:6379/0"s,
        "redis://"s + '\0' + "127.0.0.1:6379",
        "redis://:Secret9\0x@127.0.0.1:6379/0"s,
        "redis://:Secret9%00x@127.0.0.1:6379/0"s,
        "redis://al\0ice:Secret9@127.0.0.1:6379/0"s,
        "redis://al%00ice:Secret9@127.0.0.1:6379/0"s,
        "redis://127.0.0.1:6379/0\0"s,
        "redis://127.0.0.1:6379/"s + '\0' + "1",
        "redis://[::1\0x]:6379"s,
        "redis\0://127.0.0.1"s,
    };
    for (const auto& url : bad) {
        SCOPED_TRACE(testing::PrintToString(url));
        auto r = parse_redis_url(url);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.failure().kind, RedisFailureKind::InvalidUrl);
        EXPECT_EQ(r.failure().text.find("Secret9"), std::string::npos) << r.failure().text;
        EXPECT_FALSE(RedisClient::connect(url, {300ms, 300ms}).ok());
    }
}

TEST(RedisUrl, MaskHidesThePassword) {
    EXPECT_EQ(mask_redis_url("redis://127.0.0.1:6379"), "redis://127.0.0.1:6379");
    EXPECT_EQ(mask_redis_url("redis://:pw@host/1"), "redis://:***@host/1");
    EXPECT_EQ(mask_redis_url("redis://alice:pw@host"), "redis://alice:***@host");
    EXPECT_EQ(mask_redis_url("redis://u:p@ss@host"), "redis://u:***@host");
    EXPECT_EQ(mask_redis_url("redis://justasecret@host"), "redis://***@host");
    EXPECT_EQ(mask_redis_url("bogus:pw@host"), "bogus:***@host");
    EXPECT_EQ(mask_redis_url("pw@host"), "***@host");
}

// ---- against the shared server

std::shared_ptr<RedisClient> connect_or_fail(const std::string& url, RedisClientOptions opts = {}) {
    auto c = RedisClient::connect(url, opts);
    if (!c.ok()) ADD_FAILURE() << "cannot reach the test server: " << c.failure().text;
    return c.ok() ? c.value() : nullptr;
}

TEST(RedisClient, RepliesOfEachType) {
    QELT_REQUIRE_REDIS(url, kDb);
    auto c = connect_or_fail(url);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->command({"DEL", "t:s", "t:n", "t:l"}).ok());

    auto status = c->command({"SET", "t:s", std::string_view("a\0b", 3)});
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value().type, RedisReply::Type::Status);
    EXPECT_EQ(status.value().text, "OK");

    auto str = c->command({"GET", "t:s"});
    ASSERT_TRUE(str.ok());
    EXPECT_TRUE(str.value().is_string());
    EXPECT_EQ(str.value().text, std::string("a\0b", 3));

    auto nil = c->command({"GET", "t:missing"});
    ASSERT_TRUE(nil.ok());
    EXPECT_TRUE(nil.value().is_nil());

    auto num = c->command(std::vector<std::string>{"INCRBY", "t:n", "-5"});
    ASSERT_TRUE(num.ok());
    EXPECT_TRUE(num.value().is_integer());
    EXPECT_EQ(num.value().integer, -5);

    ASSERT_TRUE(c->command({"RPUSH", "t:l", "x", "y"}).ok());
    auto arr = c->command({"LRANGE", "t:l", "0", "-1"});
    ASSERT_TRUE(arr.ok());
    ASSERT_TRUE(arr.value().is_array());
    ASSERT_EQ(arr.value().elements.size(), 2u);
    EXPECT_EQ(arr.value().elements[1].text, "y");

    // An error reply is a Server failure; the connection stays in use.
    auto err = c->command({"LPUSH", "t:s", "x"});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.failure().kind, RedisFailureKind::Server);
    EXPECT_EQ(err.failure().text.rfind("WRONGTYPE", 0), 0u) << err.failure().text;
    EXPECT_TRUE(c->command({"PING"}).ok());
    EXPECT_EQ(c->connections_made(), 1u);

    EXPECT_FALSE(c->command(std::vector<std::string>{}).ok());
}

TEST(RedisClient, SelectsTheDatabaseOfTheUrl) {
    QELT_REQUIRE_REDIS(url, kDb);
    auto a = connect_or_fail(url);
    auto b = connect_or_fail(test::with_database(url, kDb + 1));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->command({"SET", "t:db", "ten"}).ok());
    ASSERT_TRUE(b->command({"DEL", "t:db"}).ok());
    auto r = a->command({"GET", "t:db"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().text, "ten");
}

TEST(RedisClient, HostNamesAreLookedUp) {
    QELT_REQUIRE_REDIS(url, kDb);
    const auto ep = parse_redis_url(url).value();
    ASSERT_EQ(ep.host, "127.0.0.1");
    auto c = connect_or_fail("redis://localhost:" + std::to_string(ep.port) + "/" + std::to_string(kDb));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->command({"PING"}).ok());

    auto none = RedisClient::connect("redis://no-such-host.invalid:" + std::to_string(ep.port), {2000ms, 2000ms});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.failure().kind, RedisFailureKind::Connect);
}

TEST(RedisClient, BlockingCommandGetsItsWaitPlusAMargin) {
    QELT_REQUIRE_REDIS(url, kDb);
    auto c = connect_or_fail(url, {5000ms, 200ms});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->command({"DEL", "t:empty"}).ok());
    EXPECT_EQ(c->blocking_timeout(0.5), 700ms);

    // The server's own wait ends first: an empty list is an answer.
    RedisCommandOptions wait;
    wait.read_timeout = c->blocking_timeout(0.5);
    auto r = c->command({"BLPOP", "t:empty", "0.5"}, wait);
    ASSERT_TRUE(r.ok()) << r.failure().text;
    EXPECT_TRUE(r.value().is_nil());

    // Without the margin the client gives up first; the command had been sent.
    auto t = c->command({"BLPOP", "t:empty", "2"});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.failure().kind, RedisFailureKind::Timeout);
    EXPECT_TRUE(t.failure().may_have_reached_server);
    EXPECT_TRUE(c->command({"PING"}).ok());  // on a fresh connection
    EXPECT_EQ(c->connections_made(), 2u);
}

TEST(RedisClient, StopCheckEndsAWait) {
    QELT_REQUIRE_REDIS(url, kDb);
    auto c = connect_or_fail(url);
    ASSERT_TRUE(c);
    const auto start = std::chrono::steady_clock::now();
    RedisCommandOptions opts;
    opts.read_timeout = c->blocking_timeout(30);
    opts.should_stop = [&] { return std::chrono::steady_clock::now() - start > 200ms; };
    auto r = c->command({"BLPOP", "t:never", "30"}, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().kind, RedisFailureKind::Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // hang check
    EXPECT_TRUE(c->command({"PING"}).ok());
}

// A wait left by an exception (or a thread's forced unwind) leaves its reply
// on the way: the connection goes with it, so the next command never reads
// that reply as its own.
TEST(RedisClient, CommandLeftByAnExceptionDropsItsConnection) {
    QELT_REQUIRE_REDIS(url, kDb);
    auto c = connect_or_fail(url);
    auto side = connect_or_fail(url);
    ASSERT_TRUE(c && side);
    ASSERT_TRUE(c->command({"SET", "t:mine", "v"}).ok());
    ASSERT_TRUE(c->command({"DEL", "t:empty"}).ok());
    auto id = c->command({"CLIENT", "ID"});
    ASSERT_TRUE(id.ok());
    RedisCommandOptions opts;
    opts.read_timeout = c->blocking_timeout(1);
    // Thrown once the server waits in the command, so its reply is on the way.
    opts.should_stop = [&]() -> bool {
        auto list = side->command({"CLIENT", "LIST", "ID", std::to_string(id.value().integer)});
        if (list.ok() && list.value().text.find("cmd=blpop") != std::string::npos) throw std::runtime_error("gone");
        return false;
    };
    EXPECT_THROW((void)c->command({"BLPOP", "t:empty", "1"}, opts), std::runtime_error);
    auto r = c->command({"GET", "t:mine"});
    ASSERT_TRUE(r.ok()) << r.failure().text;
    EXPECT_TRUE(r.value().is_string());
    EXPECT_EQ(r.value().text, "v");
    EXPECT_EQ(c->connections_made(), 2u);
}

// Whether the server shows the client `id` waiting in a BLPOP, asked until it
// does (with a bound far above normal time).
bool waits_in_blpop(RedisClient& side, long long id) {
    for (int i = 0; i < 2000; ++i) {
        auto list = side.command({"CLIENT", "LIST", "ID", std::to_string(id)});
        if (list.ok() && list.value().text.find("cmd=blpop") != std::string::npos) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A command in flight when its connection breaks is reported, not replayed:
// a replayed BLPOP would have taken the element pushed afterwards.
TEST(RedisClient, BrokenCommandIsNotReplayed) {
    QELT_REQUIRE_REDIS(url, kDb);
    auto a = connect_or_fail(url);
    auto b = connect_or_fail(url);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->command({"DEL", "t:q"}).ok());
    auto id = a->command({"CLIENT", "ID"});
    ASSERT_TRUE(id.ok());
    const long long a_id = id.value().integer;

    // Killed once the server has taken the command, so it cannot have missed it.
    std::thread killer([&] {
        EXPECT_TRUE(waits_in_blpop(*b, a_id));
        (void)b->command({"CLIENT", "KILL", "ID", std::to_string(a_id)});
    });
    RedisCommandOptions wait;
    wait.read_timeout = a->blocking_timeout(10);
    auto r = a->command({"BLPOP", "t:q", "10"}, wait);
    killer.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().kind, RedisFailureKind::Io);
    EXPECT_TRUE(r.failure().may_have_reached_server);

    ASSERT_TRUE(b->command({"RPUSH", "t:q", "m"}).ok());
    auto len = a->command({"LLEN", "t:q"});
    ASSERT_TRUE(len.ok()) << len.failure().text;
    EXPECT_EQ(len.value().integer, 1);
    EXPECT_EQ(a->connections_made(), 2u);
}

TEST(RedisClient, OneConnectionServesManyThreads) {
    QELT_REQUIRE_REDIS(url, kDb);
    auto c = connect_or_fail(url);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->command({"DEL", "t:counter"}).ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(c->command({"INCR", "t:counter"}).ok());
        });
    for (auto& t : threads) t.join();
    auto r = c->command({"GET", "t:counter"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().text, "800");
    EXPECT_EQ(c->connections_made(), 1u);
}

// ---- fork

long long client_id(RedisClient& c) {
    auto r = c.command({"CLIENT", "ID"});
    return r.ok() && r.value().is_integer() ? r.value().integer : -1;
}

// In the child: the client's own connection, its own replies; exit status
// says which check failed.
int child_uses_its_own_connection(RedisClient& c, long long parent_id) {
    const long long id = client_id(c);
    if (id < 0) return 10;
    if (id == parent_id) return 11;
    for (int i = 0; i < 50; ++i) {
        const std::string v = "child-" + std::to_string(i);
        if (!c.command({"SET", "t:fork:child", v}).ok()) return 12;
        auto r = c.command({"GET", "t:fork:child"});
        if (!r.ok() || r.value().text != v) return 13;
    }
    return client_id(c) == id ? 0 : 14;
}

TEST(RedisClientFork, ChildOpensItsOwnConnectionAndLeavesTheParentsAlone) {
    QELT_REQUIRE_REDIS(url, kDb);
    auto c = connect_or_fail(url);
    ASSERT_TRUE(c);
    const long long parent_id = client_id(*c);
    ASSERT_GE(parent_id, 0);
    ASSERT_TRUE(c->command({"SET", "t:fork:parent", "parent"}).ok());

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int rc = child_uses_its_own_connection(*c, parent_id);
        c.reset();  // the child's release of the client sends nothing on the parent's socket
        ::_exit(rc);
    }
    EXPECT_EQ(test::child_exit_status(pid), 0);

    EXPECT_EQ(client_id(*c), parent_id);
    auto mine = c->command({"GET", "t:fork:parent"});
    ASSERT_TRUE(mine.ok()) << mine.failure().text;
    EXPECT_EQ(mine.value().text, "parent");
    auto theirs = c->command({"GET", "t:fork:child"});
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(theirs.value().text, "child-49");
    EXPECT_EQ(c->connections_made(), 1u);
}

// A fork while another thread waits on the connection: the child must not
// wait for a thread it does not have, and the parent's command still gets
// its own reply.
TEST(RedisClientFork, ForkDuringAnotherThreadsCommand) {
    QELT_REQUIRE_REDIS(url, kDb);
    auto c = connect_or_fail(url);
    auto side = connect_or_fail(url);
    ASSERT_TRUE(c && side);
    ASSERT_TRUE(c->command({"DEL", "t:fork:q"}).ok());
    const long long parent_id = client_id(*c);

    RedisResult<RedisReply> popped = RedisFailure{};
    std::thread waiter([&] {
        RedisCommandOptions wait;
        wait.read_timeout = c->blocking_timeout(20);
        popped = c->command({"BLPOP", "t:fork:q", "20"}, wait);
    });
    // The server shows the command once it is blocked on the list.
    ASSERT_TRUE(waits_in_blpop(*side, parent_id));

    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child_uses_its_own_connection(*c, parent_id));
    const int status = pid < 0 ? -1 : test::child_exit_status(pid);

    ASSERT_TRUE(side->command({"RPUSH", "t:fork:q", "for-the-parent"}).ok());
    waiter.join();
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(popped.ok()) << popped.failure().text;
    ASSERT_TRUE(popped.value().is_array());
    ASSERT_EQ(popped.value().elements.size(), 2u);
    EXPECT_EQ(popped.value().elements[1].text, "for-the-parent");
    EXPECT_EQ(client_id(*c), parent_id);
    EXPECT_EQ(c->connections_made(), 1u);
}

// ---- name lookup

// A resolver that never answers: the lookup ends with the connect timeout.
// The child points its own view of /etc/resolv.conf at a silent socket,
// which needs a mount namespace of its own; where none can be made, the
// test is skipped.
TEST(RedisClientLookup, SilentResolverEndsWithTheConnectTimeout) {
    char conf[] = "/tmp/qelt-resolv-XXXXXX";
    const int conf_fd = ::mkstemp(conf);
    ASSERT_GE(conf_fd, 0);
    const std::string text = "nameserver 127.0.0.77\noptions timeout:30 attempts:1\n";
    ASSERT_EQ(::write(conf_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(conf_fd);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        constexpr int kCannot = 77;
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(kCannot);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kCannot);
        if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(kCannot);
        const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(0x7f00004d);  // 127.0.0.77
        if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(kCannot);
        auto r = RedisClient::connect("redis://qelt-lookup.example:6379", {500ms, 500ms});
        if (r.ok()) ::_exit(1);
        if (r.failure().kind != RedisFailureKind::Connect) ::_exit(2);
        ::_exit(r.failure().text == "name lookup timed out after 500 ms" ? 0 : 3);
    }
    const int status = test::child_exit_status(pid);
    ::unlink(conf);
    if (status == 77) GTEST_SKIP() << "no mount namespace for the test's own resolver";
    EXPECT_EQ(status, 0);
}

// ---- servers of the test's own

TEST(RedisClient, ServerDownThenRestarted) {
    PrivateRedis server;
    ASSERT_TRUE(server.start());
    auto c = connect_or_fail(server.url(), {1000ms, 1000ms});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->command({"SET", "k", "v"}).ok());

    server.stop();
    auto down = c->command({"GET", "k"});
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.failure().kind, RedisFailureKind::Connect);
    EXPECT_FALSE(down.failure().may_have_reached_server);

    ASSERT_TRUE(server.start());
    auto up = c->command({"INCR", "n"});
    ASSERT_TRUE(up.ok()) << up.failure().text;
    EXPECT_EQ(up.value().integer, 1);
    EXPECT_EQ(c->connections_made(), 2u);
}

TEST(RedisClient, AuthenticatesWithPasswordOrUser) {
    PrivateRedis server;
    ASSERT_TRUE(
        server.start({"--requirepass", "Pa55-word", "--user", "alice", "on", ">Al1ce-pw", "~*", "&*", "+@all"}));

    auto pw = RedisClient::connect(server.url(":Pa55-word@"));
    ASSERT_TRUE(pw.ok()) << pw.failure().text;
    EXPECT_TRUE(pw.value()->command({"SET", "k", "v"}).ok());

    auto user = RedisClient::connect(server.url("alice:Al1ce-pw@"));
    ASSERT_TRUE(user.ok()) << user.failure().text;
    auto who = user.value()->command({"ACL", "WHOAMI"});
    ASSERT_TRUE(who.ok());
    EXPECT_EQ(who.value().text, "alice");

    for (const char* info : {":Wrong-Secret@", "alice:Wrong-Secret@", ""}) {
        SCOPED_TRACE(info);
        auto bad = RedisClient::connect(server.url(info));
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.failure().kind, RedisFailureKind::Connect);
        EXPECT_EQ(bad.failure().text.find("Wrong-Secret"), std::string::npos) << bad.failure().text;
    }
    // A password that the server's own refusal happens to hold stays out of
    // the text all the same.
    auto echoed = RedisClient::connect(server.url(":pass@"));
    ASSERT_FALSE(echoed.ok());
    EXPECT_EQ(echoed.failure().kind, RedisFailureKind::Connect);
    EXPECT_EQ(echoed.failure().text, "the server refused AUTH");
}

TEST(RedisClient, ListenerThatNeverAcceptsFailsInBoundedTime) {
    FullListener listener;
    const auto start = std::chrono::steady_clock::now();
    auto r = RedisClient::connect(listener.url(":Hidden-pw@"), {300ms, 300ms});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().kind, RedisFailureKind::Connect);
    EXPECT_EQ(r.failure().text.find("Hidden-pw"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // hang check
}

TEST(RedisClient, RefusedConnection) {
    test::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    auto r = RedisClient::connect("redis://127.0.0.1:" + closed.text());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().kind, RedisFailureKind::Connect);
    EXPECT_NE(r.failure().text.find("refused"), std::string::npos) << r.failure().text;
}

}  // namespace
}  // namespace qelt::net
