// The credential and usage commands against a real application: the exact stored record, the
// summaries, the refusals before anything is touched, and the usage figures fetched through the
// manager and router from the sandbox's relay; the usage check itself as a table.

#include "desktop/commands/credential_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "command_fixture.h"
#include "desktop/client/credential.h"
#include "desktop/state/save_dialog.h"
#include "support/process.h"

namespace quorlane::desktop::commands {
namespace {

using testing::CommandSite;
using quorlane::testing::read_text;

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the code that came back instead of a bare true or false.
std::string code_of(const CommandResult& r) { return r ? std::string("ok") : std::string(r.error().code()); }

// The valid baseline for the table below: a row alters one aspect of it, so a refusal can be put
// down to that change. The quota's reset time carries a +01:00 offset while the others end in Z,
// so the unchanged row also shows that both forms pass.
APIKeyUsage good_usage() {
  APIKeyUsage u;
  u.period = "7d";
  u.as_of = "2026-12-12T10:00:00Z";
  u.summary = {5, 10, 20, 0.5};
  u.by_model = {{"m1", 5, 10, 20, 0.5}};
  u.quota = APIKeyUsageQuota{1.5, 25.0, "usd", "2027-01-01T00:00:00+01:00"};
  u.quotas = {{"p", "month", 1.5, 100, "usd", "2027-01-01T00:00:00Z"}};
  return u;
}

TEST(UsageSnapshot, AcceptsOnlyWhatThePageCanShow) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(APIKeyUsage&)> change;
    bool valid;
  };
  // Rows sit on both sides of a limit where there is one: 32 provider quotas pass, 33 do not.
  // Minus zero passes because it compares equal to zero. NaN needs its own row because `cost < 0`
  // is false for it, so a check for negatives alone would let it through.
  const Case cases[] = {
      {"as sent", [](APIKeyUsage&) {}, true},
      {"empty as_of", [](APIKeyUsage& u) { u.as_of.clear(); }, true},
      {"quota without limit", [](APIKeyUsage& u) { u.quota->limit.reset(); }, true},
      {"no quota", [](APIKeyUsage& u) { u.quota.reset(); }, true},
      {"minus zero cost", [](APIKeyUsage& u) { u.summary.cost = -0.0; }, true},
      {"32 provider quotas", [](APIKeyUsage& u) { u.quotas.resize(32, u.quotas[0]); }, true},
      {"33 provider quotas", [](APIKeyUsage& u) { u.quotas.resize(33, u.quotas[0]); }, false},
      {"provider limit 0", [](APIKeyUsage& u) { u.quotas[0].limit = 0; }, false},
      {"provider limit infinite", [](APIKeyUsage& u) { u.quotas[0].limit = inf; }, false},
      {"provider unit eur", [](APIKeyUsage& u) { u.quotas[0].unit = "eur"; }, false},
      {"provider period year", [](APIKeyUsage& u) { u.quotas[0].period = "year"; }, false},
      {"provider empty", [](APIKeyUsage& u) { u.quotas[0].provider.clear(); }, false},
      {"provider resets_at empty", [](APIKeyUsage& u) { u.quotas[0].resets_at.clear(); }, false},
      {"quota unit eur", [](APIKeyUsage& u) { u.quota->unit = "eur"; }, false},
      {"quota limit negative", [](APIKeyUsage& u) { u.quota->limit = -1; }, false},
      {"quota resets_at not a time", [](APIKeyUsage& u) { u.quota->resets_at = "soon"; }, false},
      {"negative requests", [](APIKeyUsage& u) { u.summary.requests = -1; }, false},
      {"infinite cost", [](APIKeyUsage& u) { u.summary.cost = inf; }, false},
      {"NaN cost", [](APIKeyUsage& u) { u.summary.cost = std::nan(""); }, false},
      {"as_of not a time", [](APIKeyUsage& u) { u.as_of = "yesterday"; }, false},
      {"row without model", [](APIKeyUsage& u) { u.by_model[0].model.clear(); }, false},
      {"row negative tokens", [](APIKeyUsage& u) { u.by_model[0].completion_tokens = -3; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row; with a shared one, an earlier row's damage would make later rows
    // fail for the wrong reason.
    APIKeyUsage u = good_usage();
    c.change(u);
    EXPECT_EQ(valid_usage_snapshot(u), c.valid) << c.name;
  }
}

TEST(UsagePeriod, OnlyTheEightTextsExactly) {
  // An accepted period comes back unchanged. A refusal turns into "" through value_or, which
  // equals none of the eight, so it fails here too.
  for (std::string_view p : {"1h", "12h", "24h", "7d", "30d", "today", "this_week", "this_month"}) {
    EXPECT_EQ(normalize_usage_period(p).value_or(""), p);
  }
  // Near misses: nothing is trimmed or case-folded, so "7D" and "7d " are refused although "7d" is
  // accepted.
  for (std::string_view p : {"", "7D", " 7d", "7d ", "2w", "Today"}) {
    auto r = normalize_usage_period(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().code(), "INVALID_PARAMS");
    EXPECT_EQ(r.error().message(), "usage period is invalid");
  }
}

using CredentialCommands = CommandSite;

TEST_F(CredentialCommands, SaveGetDeleteKeepTheExactRecord) {
  // Nothing saved: the absent summary, nothing logged.
  auto absent = get_credential(state());
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(json::write(*absent), R"({"present":false,"fingerprint":"","saved_at":null})");

  // The key goes in with two leading spaces and a trailing U+3000 and newline. The record must
  // hold only "sk-sandbox-key", so trimming has to know Unicode white space and not just ASCII.
  auto saved = save_credential(state(), secret::SecretString(std::string("  sk-sandbox-key\u3000\n")));
  ASSERT_TRUE(saved.has_value()) << saved.error().code();
  const std::string text = read_text(credentials());
  auto stored = json::parse(text);
  ASSERT_TRUE(stored.has_value());
  // The time depends on the clock, so it is taken from the file itself; everything around it is
  // then compared byte for byte, including field order, indentation and the absence of a final
  // newline.
  const std::string saved_at = stored->find("saved_at")->as_string();
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"saved_at\": \"" + saved_at + "\",\n  \"key\": \"sk-sandbox-key\"\n}");
  EXPECT_TRUE(saved_at.ends_with("+00:00")) << saved_at;
  struct stat st {};
  ASSERT_EQ(::stat(credentials().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The fingerprint is computed from the trimmed key, so the summary must describe what was stored
  // and not what was typed.
  const std::string summary = R"({"present":true,"fingerprint":")" + credential::fingerprint("sk-sandbox-key") +
                              R"(","saved_at":")" + saved_at + "\"}";
  EXPECT_EQ(json::write(*saved), summary);
  auto got = get_credential(state());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(json::write(*got), summary);

  // Refused keys leave the file as it was.
  const std::string edge(credential::kMaxKeyBytes, 'k');
  // Three refusals: white space that trims to nothing (U+2003 included), an empty key, and one
  // byte more than kMaxKeyBytes.
  for (std::string bad : {std::string(" \t\n\u2003 "), std::string(""), edge + "k"}) {
    auto refused = save_credential(state(), secret::SecretString(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "CREDENTIAL_INVALID");
    EXPECT_EQ(refused.error().message(), "credential file is malformed; save the credential again");
    EXPECT_EQ(refused.error().stage(), std::nullopt);
    EXPECT_EQ(read_text(credentials()), text);
  }
  // Only the first save has been recorded; the three refused ones add nothing to the log.
  EXPECT_EQ(records("credential.changed").size(), 1u);
  // Exactly kMaxKeyBytes is still accepted, so the limit is inclusive. This second save also
  // counts in the record total below.
  EXPECT_TRUE(save_credential(state(), secret::SecretString(edge)).has_value());

  // Deleting twice: both succeed with the absent summary and are recorded.
  for (int i = 0; i < 2; ++i) {
    auto deleted = delete_credential(state());
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(json::write(*deleted), R"({"present":false,"fingerprint":"","saved_at":null})");
    EXPECT_FALSE(std::filesystem::exists(credentials()));
  }
  auto changes = records("credential.changed");
  // Two saves and two deletes make four records, oldest first: index 0 is the first save, index 3
  // the delete that found no file left.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].stage, "save");
  EXPECT_EQ(changes[0].detail.at("result"), "saved");
  EXPECT_EQ(changes[3].stage, "delete");
  EXPECT_EQ(changes[3].detail.at("result"), "deleted");
  EXPECT_EQ(read_text(data() / "quorlane-logs/app.log").find("sk-sandbox-key"), std::string::npos);
}

// A support bundle saved where the test says.
struct BundlePath : desktop::SaveDialog {
  std::filesystem::path path;
  std::optional<std::filesystem::path> choose_zip_path(std::string_view) override { return path; }
};

TEST_F(CredentialCommands, NeitherTheKeyNorAnOccupantTokenReachesALogDiagnosticsBundleOrStandardError) {
  const std::string key = "sk-audit-7f3c9e1b5d";
  const std::string token = "occupant-audit-4a8d2e6f";
  auto dialog = std::make_shared<BundlePath>();
  dialog->path = data() / "bundle.zip";
  // state() gives only a const view, so the dialog is put in place through shared_state(). It has
  // to be there before export_support_bundle asks for a path.
  app->shared_state()->save_dialog = dialog;
  ::testing::internal::CaptureStderr();

  // The page's own arguments are not kept once the command has been taken.
  shell::Invocation saving{"save_credential", json::Value(json::Object{{"apiKey", json::Value(key)}}),
                           [](shell::InvokeResult) {}};
  // Dispatched directly, not through `call`, so that the test keeps the invocation and can look at
  // its arguments afterwards. The reply is dropped; the save whose answer matters is the one run
  // below.
  ASSERT_TRUE(dispatch(*app, shell, saving));
  EXPECT_EQ(json::write(saving.args).find(key), std::string::npos);

  std::vector<std::string> answers;
  auto run = [&](std::string command, json::Object args = {}) {
    auto r = call(std::move(command), std::move(args));
    // Answers are kept whether the command succeeded or not, since an error text could carry the
    // key or the token just as well.
    answers.push_back(json::write(r.value));
    return r;
  };
  ASSERT_TRUE(run("save_credential", {{"apiKey", json::Value(" " + key + "\n")}}).ok);
  // The outcomes of these three are not checked: what counts is the text they leave behind, and a
  // refusal is as useful here as a success.
  run("get_credential");
  run("apikey_usage", {{"request", json::Object{{"period", json::Value("7d")}}}});
  run("router_force_terminate_occupant", {{"request", json::Object{{"confirmation_token", json::Value(token)}}}});
  const auto collected = run("diagnostics_collect");
  ASSERT_TRUE(collected.ok) << answers.back();
  ASSERT_TRUE(run("diagnostics_snapshot").ok) << answers.back();
  const auto exported = run("export_support_bundle");
  ASSERT_TRUE(exported.ok) << answers.back();
  EXPECT_EQ(exported.value, json::Value(dialog->path.string()));  // where it went, for the page
  // Deleted last, so the key is still stored while the diagnostics and the bundle are made.
  ASSERT_TRUE(run("delete_credential").ok);
  app_log::flush();
  const std::string err = ::testing::internal::GetCapturedStderr();

  // `unzip -p` writes the members' contents to standard output, so the search runs over plain
  // text; in the compressed archive the key could go unnoticed.
  auto bundle = quorlane::testing::run_process({"unzip", "-p", dialog->path.string()});
  ASSERT_EQ(bundle.exit_code, 0) << bundle.err;
  // Finding a known event proves that the log reached the bundle; without that, the missing key
  // below would prove nothing.
  EXPECT_NE(bundle.out.find("credential.changed"), std::string::npos);
  const std::string log = read_text(data() / "quorlane-logs/app.log");
  EXPECT_NE(log.find("credential.changed"), std::string::npos);
  const std::pair<std::string, std::string> places[] = {
      {"app.log", log},
      {"last-diagnostics.json", read_text(data() / "last-diagnostics.json")},
      {"the bundle", bundle.out},
      {"the answers", std::accumulate(answers.begin(), answers.end(), std::string())},
  };
  for (const auto& [place, text] : places) {
    // An empty text would pass both searches without having been tested, so each place must hold
    // something.
    EXPECT_FALSE(text.empty()) << place;
    EXPECT_EQ(text.find(key), std::string::npos) << place;
    EXPECT_EQ(text.find(token), std::string::npos) << place;
  }
  // Standard error is searched apart from the table because it may rightly be empty, which the
  // loop would report as a failure.
  EXPECT_EQ(err.find(key), std::string::npos) << err;
  EXPECT_EQ(err.find(token), std::string::npos) << err;
}

TEST_F(CredentialCommands, UsageRefusesABadPeriodAndAMissingKey) {
  // A bad period is refused before the store is read: even a malformed file is not noticed.
  std::ofstream(credentials()) << "not json";
  for (std::string_view p : {"7D", " 7d", ""}) EXPECT_EQ(code_of(apikey_usage(state(), p)), "INVALID_PARAMS") << p;
  // The same malformed file is noticed once the period is valid, which shows that the refusals
  // above came before the store was read.
  EXPECT_EQ(code_of(apikey_usage(state(), "7d")), "CREDENTIAL_INVALID");
  // With the file gone the code changes from CREDENTIAL_INVALID to CREDENTIAL_NOT_FOUND: a missing
  // key and an unreadable one are told apart.
  std::filesystem::remove(credentials());
  auto missing = apikey_usage(state(), "7d");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "CREDENTIAL_NOT_FOUND");
  EXPECT_EQ(missing.error().message(), "credential is not configured");
  // None of the five refused calls may leave a record of a fetch.
  EXPECT_TRUE(records("usage.fetched").empty());
}

}  // namespace
}  // namespace quorlane::desktop::commands
