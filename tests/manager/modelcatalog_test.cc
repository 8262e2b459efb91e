// The model catalog reader: its body format and its answers by status, over a fake transport.

#include "manager/modelcatalog.h"

#include <gtest/gtest.h>

namespace quorlane::manager::modelcatalog {
namespace {

using Ids = std::vector<std::string>;

// Ids are pasted in without escaping, so callers must not pass quotes or backslashes. An empty
// list gives a well-formed body with an empty data array.
std::string catalog(const Ids& ids) {
  std::string body = "{\"object\": \"list\", \"data\": [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) body += ", ";
    body += "{\"id\": \"" + ids[i] + "\", \"owned_by\": \"x\"}";
  }
  return body + "]}";
}

// Results come back sorted and without repeats: m2, m1, m1 becomes m1, m2. Spaces inside an id are
// kept, and an "id" in a nested object or a "data" in another member is not taken for the real
// one.
TEST(ModelCatalog, BodiesAccepted) {
  // The longest id accepted; the refused bodies below include one of 257.
  const std::string id256(256, 'a');
  std::string nested = "{\"data\": [{\"id\": \"m\"}], \"deep\": ";
  for (int i = 0; i < 125; ++i) nested += "[";  // the root object plus 126 levels: 127 in all
  nested += "{}";
  for (int i = 0; i < 125; ++i) nested += "]";
  nested += "}";
  const std::vector<std::pair<std::string, Ids>> cases = {
      {catalog({"m2", "m1", "m1"}), {"m1", "m2"}},
      {R"({"owner": null, "data": [{"id": "m", "created": 1, "id_like": [1, {"id": 2}]}], "other": {"data": 1}})",
       {"m"}},
      {R"({"data": [{"id": "a b"}]})", {"a b"}},
      {"{\"data\": [{\"id\": \"a\u00a0b\"}]}", {"a\u00a0b"}},
      {"{\"data\": [{\"id\": \"" + id256 + "\"}]}", {id256}},
      {"  {\"data\": [{\"id\": \"m\"}]} \r\n\t", {"m"}},
      {R"({"data": [{"id": "m"}], "x": 1, "x": 2})", {"m"}},  // repeats of other members are not looked at
      {R"({"data": [{"id": "m", "n": 1, "n": 2}]})", {"m"}},
      {nested, {"m"}},
  };
  for (const auto& [body, ids] : cases) {
    auto got = parse(body, false);
    ASSERT_TRUE(got) << body.substr(0, 200);
    EXPECT_EQ(*got, ids) << body.substr(0, 200);
  }
}

// The counterpart of the accepted bodies. Whitespace at either end of an id is refused, Unicode
// kinds included, as are control characters. Invalid UTF-8 is refused even in a member that is
// otherwise ignored, and so is a byte order mark.
TEST(ModelCatalog, BodiesRefused) {
  std::string deep = "{\"data\": [{\"id\": \"m\"}], \"deep\": ";
  // One bracket more than in the accepted body: 126 arrays, the inner object and the root make 128
  // levels.
  for (int i = 0; i < 126; ++i) deep += "[";  // 128 levels with the root object
  deep += "{}";
  for (int i = 0; i < 126; ++i) deep += "]";
  deep += "}";
  const std::vector<std::string> cases = {
      "null", "[]", "\"data\"", R"({"data": [{"id": "m"}]} x)", R"({"data": [{"id": "m"}]}})",
      R"({"models": []})", R"({"data": null})", R"({"data": {"id": "m"}})",
      R"({"data": [{"id": "m"}], "data": [{"id": "n"}]})", R"({"data": ["m"]})", R"({"data": [null]})",
      R"({"data": [{"name": "m"}]})", R"({"data": [{"id": "m", "id": "n"}]})", R"({"data": [{"id": 5}]})",
      R"({"data": [{"id": null}]})", R"({"data": [{"id": ""}]})", R"({"data": [{"id": " m"}]})",
      R"({"data": [{"id": "m "}]})", "{\"data\": [{\"id\": \"m\\u0085\"}]}", "{\"data\": [{\"id\": \"\u3000m\"}]}",
      R"({"data": [{"id": "a\tb"}]})", R"({"data": [{"id": "a\u007fb"}]})", "{\"data\": [{\"id\": \"a\u0090b\"}]}",
      "{\"data\": [{\"id\": \"" + std::string(257, 'a') + "\"}]}", "{\"data\": [{\"id\": \"m\xff\"}]}",
      "{\"data\": [{\"id\": \"m\"}], \"x\": \"\xff\"}", "\xEF\xBB\xBF{\"data\": []}", "", deep,
  };
  for (const std::string& body : cases) {
    auto got = parse(body, false);
    ASSERT_FALSE(got) << body.substr(0, 200);
    // Every malformed body gives the same code and the same fixed message, so the text tells
    // nothing of what was wrong with it.
    EXPECT_EQ(got.error(), (CatalogError{ErrorCode::ModelResponseInvalid, "model catalog response is invalid"}))
        << body.substr(0, 200);
  }
}

TEST(ModelCatalog, LimitsAndExclusion) {
  Ids thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back("m" + std::to_string(i));
  // Exactly 1000 distinct ids still pass; the body below has 1001 distinct ones and is refused as
  // a whole, not cut short.
  EXPECT_EQ(parse(catalog(thousand), false)->size(), 1000u);
  Ids more = thousand;
  more.push_back("m1000");
  more.push_back("m1");  // repeats do not make up for it
  EXPECT_EQ(parse(catalog(more), false).error().code, ErrorCode::ModelResponseInvalid);

  // A well-formed catalog without entries has its own code, apart from that of a malformed body.
  EXPECT_EQ(parse(catalog({}), false).error(), (CatalogError{ErrorCode::ModelCatalogEmpty, "model catalog is empty"}));
  // With the flag set, ids that contain a slash are left out. When that leaves nothing, the answer
  // is the same as for an empty catalog.
  EXPECT_EQ(parse(catalog({"a/b"}), true).error().code, ErrorCode::ModelCatalogEmpty);
  EXPECT_EQ(parse(catalog({"a/b", "c"}), true).value(), Ids{"c"});
  EXPECT_EQ(parse(catalog({"a/b", "c"}), false).value(), (Ids{"a/b", "c"}));

  std::string exact = catalog({"m"});
  // Trailing spaces are legal after the body, so they bring it to the size limit without changing
  // its meaning; a single space more is refused for size alone.
  exact.append(kMaxBodyBytes - exact.size(), ' ');
  EXPECT_TRUE(parse(exact, false));
  EXPECT_EQ(parse(exact + " ", false).error().code, ErrorCode::ModelResponseInvalid);
}

// Answers every request with one response and records what it was asked.
class FakeTransport final : public HttpTransport {
 public:
  explicit FakeTransport(std::optional<httpget::HttpResponse> response) : response_(std::move(response)) {}
  std::optional<httpget::HttpResponse> get(std::string_view path, std::optional<std::string_view> authorization,
                                           httpget::Deadline, std::size_t limit) override {
    ++calls;
    last_path = path;
    // A request without authorization is recorded as an empty string, so a test cannot tell it
    // from an empty header value.
    last_authorization = authorization ? std::string(*authorization) : "";
    last_limit = limit;
    return response_;
  }
  int calls = 0;
  std::string last_path;
  std::string last_authorization;
  std::size_t last_limit = 0;

 private:
  std::optional<httpget::HttpResponse> response_;
};

CatalogRequest request(std::string url = "http://127.0.0.1:19099/v1/models") {
  return CatalogRequest{std::move(url), secret::Bytes("test-key-1")};
}

TEST(ModelCatalog, FetchByStatus) {
  // The flag has the client leave out ids with a slash, which is why "x/y" is missing from the
  // expected result below.
  const Client client{true};
  const auto deadline = httpget::Clock::now() + std::chrono::seconds(5);
  // No response stands for a transport that got no answer; no error means that the fetch must
  // succeed.
  struct Case {
    std::optional<httpget::HttpResponse> response;
    std::optional<ErrorCode> error;
  };
  // The 403 and 404 answers carry a valid catalog on purpose: the status decides, and the body
  // must not be used.
  const std::vector<Case> cases = {
      {httpget::HttpResponse{200, catalog({"b", "a", "x/y"}), false}, std::nullopt},
      {httpget::HttpResponse{401, "{}", false}, ErrorCode::ModelAuthFailed},
      {httpget::HttpResponse{403, catalog({"a"}), false}, ErrorCode::ModelAuthFailed},
      {httpget::HttpResponse{404, catalog({"a"}), false}, ErrorCode::ModelDiscoveryFailed},
      {httpget::HttpResponse{429, "", false}, ErrorCode::ModelDiscoveryFailed},
      {httpget::HttpResponse{500, "", false}, ErrorCode::ModelDiscoveryFailed},
      {httpget::HttpResponse{200, std::string(kMaxBodyBytes + 1, '\0'), true}, ErrorCode::ModelResponseInvalid},
      {std::nullopt, ErrorCode::ModelDiscoveryFailed},
  };
  for (const Case& c : cases) {
    FakeTransport transport(c.response);
    auto got = client.fetch_with(transport, deadline, request());
    EXPECT_EQ(transport.last_path, "/v1/models");
    EXPECT_EQ(transport.last_authorization, "Bearer test-key-1");
    // The client asks for one byte more than it accepts, so that a body over the limit can be told
    // from one that just fits.
    EXPECT_EQ(transport.last_limit, kMaxBodyBytes + 1);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, *c.error);
    } else {
      EXPECT_EQ(got.value(), (Ids{"a", "b"}));
    }
  }
  // A query, a fragment, another path and another scheme are each refused.
  for (std::string url : {"http://127.0.0.1:19099/v1/models?x=1", "http://127.0.0.1:19099/v1/models#x",
                          "http://127.0.0.1:19099/v1/model", "https://127.0.0.1:19099/v1/models"}) {
    FakeTransport transport(httpget::HttpResponse{200, catalog({"a"}), false});
    EXPECT_EQ(client.fetch_with(transport, deadline, request(url)).error(),
              (CatalogError{ErrorCode::ModelDiscoveryFailed, "model catalog request failed"}));
    // The refusal comes before any request, so the key is never handed to the transport for such a
    // URL.
    EXPECT_EQ(transport.calls, 0) << url;
  }
}

}  // namespace
}  // namespace quorlane::manager::modelcatalog
