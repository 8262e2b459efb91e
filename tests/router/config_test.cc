#include "router/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace quorlane::router {
namespace {

using namespace std::chrono_literals;

std::optional<std::uint64_t> nanos(std::string_view text) {
  auto d = parse_go_duration(text);
  if (!d) return std::nullopt;
  return d->count();
}

TEST(ParseGoDuration, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> nanos;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", std::nullopt},
      {"-1s", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0s", 0},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {".s", std::nullopt},
      {".", std::nullopt},
      {"300ms", 300'000'000},
      {"1\xC2\xB5s", 1'000},  // micro sign
      {"1\xCE\xBCs", 1'000},  // Greek mu
      {"1us", 1'000},
      {"7ns", 7},
      {"1.0000000005s", 1'000'000'001},  // halves round away from zero
      {"5S", std::nullopt},
      {"5sec", std::nullopt},
      {"10", std::nullopt},
      {"1e3s", std::nullopt},
      {"1s 2s", std::nullopt},
      {" 2m ", 120'000'000'000},
      {"\xE3\x80\x80"
       "2m\t",
       120'000'000'000},  // ideographic space
      {"+5s", 5'000'000'000},
      {"++5s", std::nullopt},
      {"18446744073709551615ns", std::nullopt},  // 2^64-1 is not exact in a double: rounds up
      {"5124095h", 18'446'742'000'000'000'000ULL},
      {"5124096h", std::nullopt},
      {"5124095h5124095h", std::nullopt},  // the sum overflows 64 bits
      {"1" + std::string(400, '0') + "h", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nanos(c.text), c.nanos) << '"' << c.text << '"';
  }
}

TEST(ParseGoBool, ExactSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(parse_go_bool(t), true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parse_go_bool(t), false) << t;
  }
  for (const char* t : {"yes", "on", " true", "true ", "TRUE\n", "tRUE", "", "2"}) {
    EXPECT_EQ(parse_go_bool(t), std::nullopt) << '"' << t << '"';
  }
}

TEST(ValidateUpstreamUrl, RequiresHttpsWithHost) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"https://relay.example", true},
      {"https://relay.example:8443/base?x=1", true},
      {"HTTPS://relay.example", true},
      {"https://[::1]:443/", true},
      {"http://relay.example", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443", false},
      {"relay.example", false},
      {"not a url", false},
      {"", false},
      {"https://relay.example:70000", false},
  };
  for (const Case& c : cases) {
    auto r = validate_upstream_url(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), (StartupError{StartupKind::ConfigInvalid, std::nullopt}));
    }
  }
  auto url = validate_upstream_url("https://relay.example:8443/base?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "relay.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(origin_form_path(*url), "/base?x=1");
  EXPECT_EQ(upstream_host_header(*url), "relay.example:8443");
}

TEST(UrlHelpers, HostHeaderAndOriginForm) {
  auto bare = parse_url("https://relay.example");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(upstream_host_header(*bare), "relay.example");
  EXPECT_EQ(origin_form_path(*bare), "/");
  auto query_only = parse_url("https://relay.example?x=1");
  ASSERT_TRUE(query_only);
  EXPECT_EQ(origin_form_path(*query_only), "/?x=1");
  auto with_user = parse_url("https://user:pw@[::1]:9/p");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(upstream_host_header(*with_user), "[::1]:9");
  auto no_authority = parse_url("mailto:a@b");
  ASSERT_TRUE(no_authority);
  EXPECT_EQ(upstream_host_header(*no_authority), std::nullopt);
}

// Texts whose empty path after the scheme tripped an assertion inside the URL parser.
TEST(UrlHelpers, NothingUsableAfterTheSchemeIsRefused) {
  for (std::string_view text : {"a:?", "a:?q", "a:#f", "a:[", "a:]", "a: ", "a:\x02", "https:{"}) {
    EXPECT_EQ(parse_url(text), std::nullopt) << text;
    EXPECT_FALSE(validate_upstream_url(text)) << text;
  }
  EXPECT_TRUE(parse_url("a:"));
  EXPECT_TRUE(parse_url("a:b?q"));
  EXPECT_TRUE(parse_url("urn:%41"));
}

RouterDefaults desktop_defaults() {
  return RouterDefaults{.listen = "127.0.0.1:19099",
                        .upstream = "https://relay.example",
                        .tls_min = "tls1.2",
                        .extra_text = "",
                        .probe_timeout = Duration{10s},
                        .extra_flag = false,
                        .refuse_start = false};
}

TEST(LoadRouterConfig, DefaultsOnly) {
  for (const char* tls : {"tls1.2", ""}) {
    RouterDefaults d = desktop_defaults();
    d.tls_min = tls;
    auto c = load_router_config(d, {}, {});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->listen, "127.0.0.1:19099");
    EXPECT_EQ(c->upstream, "https://relay.example");
    EXPECT_EQ(c->tls_min, tls);
    EXPECT_EQ(c->tls_min_version, TlsVersion::Tls12);
    EXPECT_EQ(c->probe_timeout, Duration{10s});
    EXPECT_FALSE(c->refuse_start);
  }
}

TEST(LoadRouterConfig, EnvironmentIgnoresEmptyAndUnparsable) {
  RouterEnv env;
  env.listen = "";
  env.probe_timeout = "soon";
  env.extra_flag = "yes";
  env.refuse_start = "T";
  env.extra_text = "note";
  auto c = load_router_config(desktop_defaults(), env, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->listen, "127.0.0.1:19099");
  EXPECT_EQ(c->probe_timeout, Duration{10s});
  EXPECT_FALSE(c->extra_flag);
  EXPECT_TRUE(c->refuse_start);
  EXPECT_EQ(c->extra_text, "note");

  env.probe_timeout = "0";
  env.listen = "127.0.0.1:0";
  c = load_router_config(desktop_defaults(), env, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->probe_timeout, Duration{0});  // kept as zero; the prober picks its default
  EXPECT_EQ(c->listen, "127.0.0.1:0");
}

TEST(LoadRouterConfig, FlagsWinAndFailLoudly) {
  RouterEnv env;
  env.listen = "127.0.0.1:1";
  RouterFlags flags;
  flags.listen = "";
  flags.probe_timeout = "250ms";
  flags.refuse_start = true;
  auto c = load_router_config(desktop_defaults(), env, flags);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->listen, "");
  EXPECT_EQ(c->probe_timeout, Duration{250ms});
  EXPECT_TRUE(c->refuse_start);

  const StartupError invalid{StartupKind::ConfigInvalid, std::nullopt};
  for (const char* bad : {"soon", ""}) {
    RouterFlags f;
    f.probe_timeout = bad;
    EXPECT_EQ(load_router_config(desktop_defaults(), {}, f).error(), invalid) << bad;
  }
  RouterFlags plain;
  plain.upstream = "http://relay.example";
  EXPECT_EQ(load_router_config(desktop_defaults(), {}, plain).error(), invalid);
  RouterEnv env_plain;
  env_plain.upstream = "http://relay.example";
  EXPECT_EQ(load_router_config(desktop_defaults(), env_plain, {}).error(), invalid);
}

TEST(LoadRouterConfig, TlsMinimum) {
  struct Case {
    const char* text;
    std::optional<TlsVersion> version;
  };
  const Case cases[] = {{"tls1.3", TlsVersion::Tls13}, {"tls1.2", TlsVersion::Tls12},
                        {"", TlsVersion::Tls12},       {"TLS1.3", std::nullopt},
                        {" tls1.3", std::nullopt},     {"tls1.1", std::nullopt}};
  for (const Case& c : cases) {
    RouterFlags flags;
    flags.tls_min = c.text;
    auto r = load_router_config(desktop_defaults(), {}, flags);
    ASSERT_EQ(r.has_value(), c.version.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->tls_min_version, *c.version);
    }
  }
}

}  // namespace
}  // namespace quorlane::router
