#include "auth/oauth.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cache/backends/memory_cache.hpp"

namespace qelt {
namespace {

constexpr const char* kNoHttp =
    "HTTP client is not enabled. Enable the 'http_client' feature to use OAuth functionality.";

QELTOAuthProvider provider(std::string id, std::string auth_url, std::string client_id, std::vector<std::string> scopes,
                           bool enabled = true) {
    QELTOAuthProvider p;
    p.id = std::move(id);
    p.provider_name = "Example";
    p.client_id = std::move(client_id);
    p.client_secret = "hush";
    p.auth_url = std::move(auth_url);
    p.token_url = "https://example.com/token";
    p.user_info_url = "https://example.com/userinfo";
    p.scopes = std::move(scopes);
    p.enabled = enabled;
    return p;
}

QELTOAuthManager new_manager() { return QELTOAuthManager(std::make_shared<QELTMemoryCache>()); }

// Reference decoder for a query value (RFC 3986 percent-decoding; '+' is literal).
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) {
                ADD_FAILURE() << "truncated escape in " << s;
                break;
            }
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Splits "base?k=v&k=v#frag" into its query parameters (values still encoded).
std::multimap<std::string, std::string> query_params(const std::string& url, std::string* base = nullptr,
                                                     std::string* fragment = nullptr) {
    const auto hash = url.find('#');
    const std::string head = url.substr(0, hash);
    if (fragment) *fragment = hash == std::string::npos ? "" : url.substr(hash);
    const auto q = head.find('?');
    if (base) *base = head.substr(0, q);
    std::multimap<std::string, std::string> out;
    std::string query = q == std::string::npos ? "" : head.substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const auto eq = pair.find('=');
        EXPECT_NE(eq, std::string::npos) << pair;
        out.emplace(pair.substr(0, eq), pair.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

TEST(OAuthUrl, PlainOneScopeProviderIsExact) {
    auto m = new_manager();
    ASSERT_TRUE(
        m.register_provider(provider("google", "https://accounts.example.com/o/oauth2/auth", "client-123", {"openid"}))
            .value());
    EXPECT_EQ(m.get_auth_url("google", "xyz").value(),
              "https://accounts.example.com/o/oauth2/auth?client_id=client-123"
              "&redirect_uri=http://localhost:8080/auth/callback&response_type=code&scope=openid&state=xyz");
}

TEST(OAuthUrl, ScopesJoinWithEncodedSpace) {
    const std::string prefix = "https://a.example/auth?client_id=c&redirect_uri=http://localhost:8080/auth/callback";
    EXPECT_EQ(build_oauth_auth_url(provider("p", "https://a.example/auth", "c", {}), "S"),
              prefix + "&response_type=code&scope=&state=S");
    EXPECT_EQ(build_oauth_auth_url(provider("p", "https://a.example/auth", "c", {"P", "Q"}), "S"),
              prefix + "&response_type=code&scope=P%20Q&state=S");
}

TEST(OAuthUrl, ValuesWithReservedCharactersDecodeBackToThemselves) {
    const std::vector<std::string> values = {
        "a&b=c", "x#y",     "1+1",    "what?",       "has space", "h\xc3\xa9llo \xe2\x9c\x93",
        "100%",  "a/b:c@d", "~-._ok", "&state=evil",
    };
    for (const auto& v : values) {
        auto p = provider("p", "https://a.example/auth", v, {v, "second " + v});
        const std::string url = build_oauth_auth_url(p, v);
        std::string base, fragment;
        auto params = query_params(url, &base, &fragment);
        EXPECT_EQ(base, "https://a.example/auth") << url;
        EXPECT_EQ(fragment, "") << url;
        ASSERT_EQ(params.size(), 5u) << url;
        EXPECT_EQ(percent_decode(params.find("client_id")->second), v);
        EXPECT_EQ(percent_decode(params.find("state")->second), v);
        EXPECT_EQ(percent_decode(params.find("scope")->second), v + " second " + v);
        EXPECT_EQ(params.find("redirect_uri")->second, "http://localhost:8080/auth/callback");
        EXPECT_EQ(params.find("response_type")->second, "code");
        for (char c : url) EXPECT_TRUE(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f);
    }
}

TEST(OAuthUrl, ExistingQueryAndFragmentAreKept) {
    const std::string tail =
        "client_id=c&redirect_uri=http://localhost:8080/auth/callback&response_type=code&scope=s&state=S";
    EXPECT_EQ(build_oauth_auth_url(provider("p", "https://a.example/auth?prompt=consent", "c", {"s"}), "S"),
              "https://a.example/auth?prompt=consent&" + tail);
    EXPECT_EQ(build_oauth_auth_url(provider("p", "https://a.example/auth#top", "c", {"s"}), "S"),
              "https://a.example/auth?" + tail + "#top");
    EXPECT_EQ(build_oauth_auth_url(provider("p", "https://a.example/auth?x=1#f?g", "c", {"s"}), "S"),
              "https://a.example/auth?x=1&" + tail + "#f?g");
}

TEST(OAuthManager, DisabledAndUnknownProvidersGiveNoUrl) {
    auto m = new_manager();
    EXPECT_FALSE(m.get_auth_url("nope", "s").value().has_value());
    EXPECT_FALSE(m.enable_provider("nope").value());
    EXPECT_FALSE(m.disable_provider("nope").value());

    ASSERT_TRUE(m.register_provider(provider("gh", "https://gh.example/login", "c", {"user"}, false)).value());
    EXPECT_FALSE(m.get_auth_url("gh", "s").value().has_value());
    EXPECT_TRUE(m.enable_provider("gh").value());
    EXPECT_TRUE(m.enable_provider("gh").value());  // already on: still found
    EXPECT_TRUE(m.get_auth_url("gh", "s").value().has_value());
    EXPECT_FALSE(m.get_auth_url("GH", "s").value().has_value());  // ids are case-sensitive
    EXPECT_TRUE(m.disable_provider("gh").value());
    EXPECT_FALSE(m.get_auth_url("gh", "s").value().has_value());
    auto stored = m.get_provider("gh").value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->enabled);
    EXPECT_EQ(stored->client_secret, "hush");
}

TEST(OAuthManager, RegisteringAgainReplacesTheRecord) {
    auto m = new_manager();
    ASSERT_TRUE(m.register_provider(provider("p", "https://one.example/a", "c1", {"a"}, true)).value());
    ASSERT_TRUE(m.register_provider(provider("q", "https://q.example/a", "cq", {}, true)).value());
    ASSERT_TRUE(m.register_provider(provider("p", "https://two.example/a", "c2", {"b"}, false)).value());
    auto list = m.list_providers().value();
    ASSERT_EQ(list.size(), 2u);
    auto p = m.get_provider("p").value();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->auth_url, "https://two.example/a");
    EXPECT_FALSE(p->enabled);
    EXPECT_FALSE(m.get_auth_url("p", "s").value().has_value());
    m.enable_provider("p").value();
    EXPECT_EQ(m.get_auth_url("p", "s").value().value().rfind("https://two.example/a?client_id=c2&", 0), 0u);
}

TEST(OAuthManager, NetworkOperationsFailWithTheFixedText) {
    auto m = new_manager();
    ASSERT_TRUE(m.register_provider(provider("p", "https://a.example/a", "c", {})).value());
    ASSERT_NE(m.token_store(), nullptr);
    for (const char* id : {"p", "unknown"}) {
        auto a = m.exchange_code_for_token(id, "code", "http://localhost/cb");
        auto b = m.get_user_info(id, "tok");
        auto c = m.refresh_token(id, "tok");
        auto d = m.revoke_token(id, "tok");
        ASSERT_FALSE(a.ok() || b.ok() || c.ok() || d.ok());
        for (const auto* e : {&a.error(), &b.error(), &c.error(), &d.error()}) EXPECT_EQ(e->fmt(), kNoHttp);
    }
}

}  // namespace
}  // namespace qelt
