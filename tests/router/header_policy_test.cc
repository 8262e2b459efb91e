#include "router/header_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorlane::router {
namespace {

namespace http = boost::beast::http;
using Pairs = std::vector<std::pair<std::string, std::string>>;

http::fields make(const Pairs& pairs) {
  http::fields fields;
  for (const auto& [name, value] : pairs) fields.insert(name, value);
  return fields;
}

Pairs dump(const http::fields& fields) {
  Pairs out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

TEST(HeaderPolicy, StripsHopByHopAndIdentityHeaders) {
  struct Case {
    Pairs in;
    Pairs out;
  };
  std::vector<Case> cases{
      {{{"Connection", "keep-alive, X-Debug"}, {"X-Debug", "1"}, {"Keep-Alive", "5"}, {"a", "b"}},
       {{"a", "b"}}},
      {{{"connection", " , Foo ,,"}, {"foo", "1"}, {"foo", "2"}, {"bar", "x"}}, {{"bar", "x"}}},
      // A value with a byte outside visible ASCII names nothing.
      {{{"connection", "foo\x80"}, {"foo", "1"}}, {{"foo", "1"}}},
      {{{"te", "trailers"}, {"Upgrade", "h2c"}, {"Transfer-Encoding", "chunked"},
        {"Proxy-Authorization", "x"}, {"trailer", "x"}, {"proxy-connection", "x"}},
       {}},
      {{{"x-halverine-user", "u"}, {"x-halverine-device", "d"}, {"x-halverine-issuer", "i"},
        {"x-halverine-serial", "s"}, {"x-halverine-session", "s"},
        {"X-Halverine-Client-Verify", "v"}, {"x-halverine-client-cert", "c"},
        {"x-halverine-other", "kept"}},
       {{"x-halverine-other", "kept"}}},
  };
  for (const auto& c : cases) {
    auto fields = make(c.in);
    strip_hop_by_hop(fields);
    EXPECT_EQ(dump(fields), c.out) << c.in.front().first << ": " << c.in.front().second;
  }
}

TEST(HeaderPolicy, ABearerTakesTheApiKeyHeadersBesideItAway) {
  struct Case {
    std::string name;
    Pairs in;
    Pairs out;
  };
  const Pairs user_keys{{"X-Api-Key", "sk-user"}, {"api-key", "az-user"}, {"x-goog-api-key", "g-user"}};
  auto with = [](Pairs front, const Pairs& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
  };
  std::vector<Case> cases{
      {"bearer", with({{"Authorization", "Bearer sk-ours"}, {"anthropic-version", "2023-06-01"}}, user_keys),
       {{"Authorization", "Bearer sk-ours"}, {"anthropic-version", "2023-06-01"}}},
      {"scheme in any case, tab before the token",
       {{"authorization", "bEARER\tsk-ours"}, {"x-api-key", "a"}, {"x-api-key", "b"}},
       {{"authorization", "bEARER\tsk-ours"}}},
      {"bearer as the second authorization",
       with({{"authorization", "Basic dTpw"}, {"authorization", "Bearer  sk-ours"}}, user_keys),
       {{"authorization", "Basic dTpw"}, {"authorization", "Bearer  sk-ours"}}},
      // Without a bearer the key header is the request's credential.
      {"no authorization", with({{"x-kept", "1"}}, user_keys), with({{"x-kept", "1"}}, user_keys)},
      {"basic", with({{"authorization", "Basic dTpw"}}, user_keys),
       with({{"authorization", "Basic dTpw"}}, user_keys)},
      {"bare scheme", with({{"authorization", "Bearer"}}, user_keys), with({{"authorization", "Bearer"}}, user_keys)},
      {"another scheme that starts alike", with({{"authorization", "Bearerx sk"}}, user_keys),
       with({{"authorization", "Bearerx sk"}}, user_keys)},
      // Only the key headers go: names that merely resemble them stay.
      {"near names",
       {{"authorization", "Bearer sk-ours"}, {"x-api-key-id", "1"}, {"x-api-version", "2"}, {"api-keys", "3"}},
       {{"authorization", "Bearer sk-ours"}, {"x-api-key-id", "1"}, {"x-api-version", "2"}, {"api-keys", "3"}}},
  };
  for (const auto& c : cases) {
    auto fields = make(c.in);
    strip_second_credentials(fields);
    EXPECT_EQ(dump(fields), c.out) << c.name;
  }
}

TEST(HeaderPolicy, NormalisesEventStreamsOnly) {
  struct Case {
    std::string type;
    bool event_stream;
  };
  std::vector<Case> cases{{"text/event-stream; charset=utf-8", true},
                          {"TEXT/Event-Stream", true},
                          {"  text/event-stream ;x=y", true},
                          {"text/event-streams", false},
                          {"application/json", false}};
  for (const auto& c : cases) {
    auto fields = make({{"content-type", c.type}, {"cache-control", "max-age=60"}});
    normalize_sse_headers(fields);
    EXPECT_EQ(is_event_stream(fields), c.event_stream) << c.type;
    if (c.event_stream) {
      EXPECT_EQ(dump(fields), (Pairs{{"Content-Type", "text/event-stream"},
                                     {"Cache-Control", "no-cache"},
                                     {"x-accel-buffering", "no"}}))
          << c.type;
    } else {
      EXPECT_EQ(fields[http::field::content_type], c.type);
      EXPECT_EQ(fields[http::field::cache_control], "max-age=60");
    }
  }
  http::fields none;
  normalize_sse_headers(none);
  EXPECT_EQ(none.begin(), none.end());
}

}  // namespace
}  // namespace quorlane::router
