#include "validation/url_corpus.hpp"

#include <nlohmann/json.hpp>

namespace qelt::testing {
namespace {

// Written as JSON so that controls, NULs and astral characters read the same
// here, in the parser and in the reference run. Only characters that have
// been in Unicode for many years appear, so verdicts do not depend on the
// Unicode version of the IDNA tables.

// Each host is tried as "http://H/", "sc://H/" (an opaque host) and
// "file://H/x".
constexpr const char* kHosts = R"json([
  "example.com", "EXAMPLE.COM", "Example.Com.", "a", "a.", ".", "..", "a..b", ".a", "a.b.c.d.e.f",
  "-a-.com", "a--b.com", "ab--cd.com", "a_b.com", "a*b", "a&b", "a$b", "a'b", "a\"b", "a`b", "a{b}", "a~b",
  "a!b", "a=b", "a;b", "a,b", "a+b", "a(b)", "a b", "a<b", "a>b", "a^b", "a|b", "a%b", "a\u007fb", "a\u0001b",
  "a\u0000b", "a\u001fb", "a\u000bb",
  "ex%41mple.com", "%65xample.com", "ex%2emple.com", "ex%zzample", "ex%", "ex%4", "ex%00ample", "ex%20ample",
  "a%3cb", "a%5eb", "a%7cb", "a%25b", "a%2fb", "a%40b", "a%3Ab", "%41", "%c3%bc.de", "%C3%BC.DE", "%ff.com",
  "%c3.com", "%ef%bf%bd.com", "%ef%bb%bfexample.com", "%e2%80%8b", "%ed%a0%80.com", "%f0%9f%98%80.com",
  "m\u00fcnchen.de", "M\u00dcNCHEN.DE", "b\u00fccher.example", "fa\u00df.de", "\u00df.com", "\u03c2.com",
  "\u03a3.com", "\u4f8b\u3048.\u30c6\u30b9\u30c8", "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444",
  "example\u3002com", "example\uff0ecom", "example\uff61com", "\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com",
  "\uff11\uff12\uff17.0.0.1", "a\u00adb.com", "\u00ad", "\u00ad.\u00ad", "a\u200bb.com", "a\u200cb.com",
  "\u0915\u094d\u200c\u0937.com", "a\u200db.com", "\ufeffexample.com", "exa\u2028mple.com", "a\u0300.com",
  "\u0300a.com", "\u05d0\u05d1.com", "\u05d0a.com", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629.com",
  "\u0661\u0662\u06f1.com", "a\u00a0b", "a\u3000b", "a\u2003b", "\ufffd.com", "\uffff.com", "a\u2024b",
  "\ud83d\ude00.com", "\ud835\udc00\ud835\udc01.com", "\u2460.com", "\u2474.com", "\u2488.com", "\u00bd.com",
  "\u2100.com", "\u212a.com", "\u0130.com", "i\u0307.com", "\u00c5ngstr\u00f6m.se", "\u00e9\u0301.com",
  "\u0966\u0967.com",
  "xn--mnchen-3ya.de", "XN--MNCHEN-3YA.DE", "xn--zca.com", "xn--a.com", "xn---.com",
  "xn--55qx5d.cn", "xn--j1ail.xn--p1ai", "xn--ls8h.la", "xn--nxasmm1c.com", "xn--mnchen-3ya.xn--zca",
  "xn--MNCHEN-3YA.de", "xn--Mnchen-3ya.de", "xn--4ca", "xn--4cb.com", "xn--l8j.com",
  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com",
  "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z",
  "127.0.0.1", "127.1", "127.0.1", "2130706433", "0x7f.1", "0x7F000001", "0X7f.0.0.1", "017700000001",
  "0177.0.0.1", "0x", "0x.0x.0", "0xg", "0x7g.1", "08", "09.1", "0.1.2.08", "1.2.3.4.", "1.2.3.4..", "1.2.3.4.5",
  "256.0.0.1", "1.256.0.1", "1.2.256.1", "1.2.3.256", "1.2.65535", "1.2.65536", "1.16777215", "1.16777216",
  "4294967295", "4294967296", "0xffffffff", "0x100000000", "037777777777", "040000000000", "1.2.3.09",
  "1.2.3.0x", "foo.1", "foo.0x1", "foo.0xg", "foo.09", "foo.1.", "foo.1a", "1.2.3.4x", "x1.2.3.4", "1..2",
  "1.2.3.", "999999999999999999999", "0..0x300", "00000000000000000000000000000000001",
  "0x00000000000000000000000000000000000001", "127.0.0.1%2e", "127%2E0.0.1", "1.2.3.4\u3002", "-1.2.3.4",
  "1.2.3.-4", "0.0.0.0", "255.255.255.255", "0xff.0xff.0xff.0xff", "0377.0377.0377.0377", "1.2.3.4 ",
  "[::]", "[::1]", "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8:9]", "[1:2:3:4:5:6:7]", "[::1:2:3:4:5:6:7]",
  "[1::2::3]", "[:1]", "[1:]", "[1::]", "[::ffff:1.2.3.4]", "[::ffff:1.2.3]", "[::1.2.3.4.5]", "[::01.2.3.4]",
  "[::1.2.3.256]", "[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:7:1.2.3.4]", "[12345::]", "[0000:0::]", "[g::]",
  "[::%31]", "[::1%25eth0]", "[ ::1]", "[::1", "::1]", "[]", "[", "]", "[[::1]]", "[::1]x", "x[::1]",
  "[::1.]", "[::.1.2.3]", "[1:2:3:4:5:6:7::]", "[::1:2:3:4:5:6:7:8]", "[FFFF::]", "[::127.0.0.1]", "[::1:]",
  "[::0x1]", "[::1.2.3.4:5]", "[1:2:3:4:5:6:7:8::]", "[::ffff:0.0.0.0]", "[\uff11::]", "[::1]]", "[:::1]",
  "[1:::2]", "[0:0:0:0:0:0:0:0]", "[00001::]", "[::1.2.3.4]", "[1:2::3.4.5.6]", "[1.2.3.4]", "[example.com]"
])json";

// Whole inputs.
constexpr const char* kInputs = R"json([
  "http://", "https://", "ws://", "wss://", "ftp://", "http:", "https:", "ws:", "wss:", "ftp:",
  "http:/", "http:/example.com", "http:\\\\example.com", "http:///example.com", "http:\\\\\\\\example.com",
  "http:example.com", "http:/\\/\\example.com", "HTTP://EXAMPLE.COM", "hTtPs://x", "ws://x", "wss://x",
  "ftp://x", "http:?x", "http:#x", "http://?x", "http://#x", "http:/?x", "http://x?", "http://x#",
  "http://x/%zz", "http://x/ space", "http://x/\u00e9?\u00e9#\u00e9", "http://x\\path", "http://a/b/../../..",
  "https://example.com:443", "https://example.com:", "http://example.com:80/", "http://example.com./",
  "word", "mailto:x", "mailto:", "urn:isbn:1", "localhost:8080", "tel:+1-555-0100", "javascript:alert(1)",
  "data:text/plain,hi", "about:blank", "blob:https://a/b", "git+ssh://git@host:repo",
  "redis://127.0.0.1:6379/0", "amqp://guest:guest@127.0.0.1:5672/%2f", "postgres://u:p@db:5432/x?ssl=1",
  "a:", "A:", "a1+-.:x", "1a:x", "+a:x", "-a:x", ".a:x", "a b:x", "\u00e9:x", "a_b:x", "a%3a:x", ":x", "", " ",
  "x", "/x", "//x", "?x", "#x", "example.com", "example.com/path", "127.0.0.1", "127.0.0.1:80", "[::1]:80",
  "sc:", "sc:/", "sc://", "sc:///", "sc:////x", "sc://x", "sc://x:", "sc://:", "sc://:1", "sc://x:1",
  "sc://[", "sc://[::1]", "sc://[x]", "sc://x y", "sc://x%y", "sc://%", "sc://\u00fc", "sc://x?y", "sc://x#y",
  "sc:\\\\x", "sc:\\\\x:99999", "sc:x:99999", "sc://a[b]c", "sc://a]b", "sc://a[b:c]d", "sc:/a\u0000b",
  "sc://x/\u0000", "sc:x\u0000", "sc://\u0000", "sc://\u00a0", "sc://%00", "sc://\ud83d\ude00",
  "http://x:0", "http://x:80", "http://x:65535", "http://x:65536", "http://x:99999", "http://x:00000000000080",
  "http://x:000000000000000000000000000000000000065535", "http://x:-1", "http://x:+1", "http://x: 1",
  "http://x:1 ", "http://x:1a", "http://x:0x50", "http://x:\uff18\uff10", "http://x:1:2", "http://x:1.5",
  "http://x:1?q", "http://x:1#f", "http://x:1\\p", "http://x::1", "sc://x:0", "sc://x:65535", "sc://x:65536",
  "sc://x:1a", "sc://x:1\\p", "sc://x:-1", "file://x:1/", "ws://x:65535", "ftp://x:21", "ws://:80",
  "http://user@h", "http://user:pass@h", "http://:@h", "http://@h", "http://a@b@h", "http://user@",
  "http://user@/", "http://user@:80", "http://us er@h", "http://user:p@ss@h", "http://%40@h",
  "http://user@h:80@x", "sc://user@", "sc://@", "sc://user@h", "sc://@h", "sc://user:@h", "http://user@[::1]",
  "http://a:b:c@h", "ftp://user@ftp.example/", "http://user\\@h", "sc://user\\@h", "http://user@h@",
  "http://user:pass@", "http://u\u00e9@h", "http://u\u0000@h", "http://user@exa mple", "http://user@1.2.3.256",
  "http://@@@/", "http:@h", "http:/@h", "http:\\\\@h", "http://user@?q", "http://user@#f",
  "file:", "file:/", "file://", "file:///", "file:////", "file:///C:/x", "file://C:/x", "file://C|/x",
  "file://c:", "file://C:x", "file://CC:/x", "file://1:/x", "file://C:", "file://localhost/etc",
  "file://LOCALHOST/", "file://host.example/share", "file://host:80/", "file://user@host/", "file://[::1]/",
  "file://[::1]:80/", "file://1.2.3.4/", "file://1.2.3.256/", "file://ex ample/", "file://%41/",
  "file://m\u00fcnchen/", "file:\\\\host\\share", "file:c:\\x", "FILE://X/", "file://a%zz/", "file://.../",
  "file://?q", "file://#f", "file:////host", "file://xn--a/", "file:/C:/x", "file:C|/x", "file://\u00ad/",
  "file://%00/", "file:\\\\\u00ad\\x", "file://[1::2::3]/", "file://host\\x", "File:x",
  " http://x ", "\u0000http://x\u0000", "\u0001\u001fhttp://x\u007f", "ht\ttp://x", "http://x\n.com",
  "http://\tx", "h\rttp://x", "\thttp://x", "http://x:8\t0", "http://x:\n", "http://x\u000b",
  "http://x\u000b.com", "http:// x", "http://x .com", "\u00a0http://x", "http://x\u00a0", "http://x\u3000",
  "http://\u2003x", "sc://a\u0000b", "http://a\u0000b", "\u001f\u0020\u0001", " \t\n ", "\n\r\t",
  "http\n://x", "http:\n//x", "http:/\t/x", "h t t p://x", "http://\r\n[::1]", "http://[::\t1]",
  "http://[::1\n]:8\r0", "ws\t://x", "\u000chttp://x\u000c", "file:\t//\tC:/x", "sc:\t//\t:1",
  "http://x/\u0000", "http://x?\u0000", "http://x#\u0000", "http://x/\ud83d\ude00", "http://\ud83d\ude00.com:8"
])json";

}  // namespace

std::vector<std::string> url_corpus() {
    std::vector<std::string> out;
    for (const auto& host : nlohmann::json::parse(kHosts)) {
        const auto h = host.get<std::string>();
        out.push_back("http://" + h + "/");
        out.push_back("sc://" + h + "/");
        out.push_back("file://" + h + "/x");
    }
    for (const auto& input : nlohmann::json::parse(kInputs)) out.push_back(input.get<std::string>());
    return out;
}

}  // namespace qelt::testing
