// Minisign signatures against the real `minisign` program in both directions, and the ways a
// signature must fail.

#include "common/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorlane::minisign {
namespace {

using testing::file_text;
using testing::put_file;
using testing::run_process;
using testing::TempDir;

constexpr char kMinisign[] = "/usr/bin/minisign";
const std::string kMessage = "the package's bytes\n\0\xff and more" + std::string(70000, 'x');

struct AlgorithmCase {
  Algorithm algorithm;
  const char* name;
};
const AlgorithmCase kAlgorithms[] = {{Algorithm::Prehashed, "ED"}, {Algorithm::Pure, "Ed"}};

// The key and the signature reach minisign through files, so both file formats have to be ones it
// accepts, as well as the signature itself.
TEST(Minisign, OurSignaturesPassMinisign) {
  TempDir dir;
  auto pair = generate();
  ASSERT_TRUE(pair);
  put_file(dir / "key.pub", public_key_file(pair->public_key));
  put_file(dir / "message", kMessage);
  for (const auto& c : kAlgorithms) {
    SCOPED_TRACE(c.name);
    auto signature = sign(*pair, kMessage, "timestamp:1\tfile:message\tversion:0.6.2", c.algorithm);
    ASSERT_TRUE(signature);
    // Without -x, minisign looks for the signature at the message path plus .minisig. The second
    // round overwrites the first one's file.
    put_file(dir / "message.minisig", *signature);
    std::vector<std::string> argv = {kMinisign, "-V", "-p", (dir / "key.pub").string(), "-m",
                                     (dir / "message").string()};
    if (c.algorithm == Algorithm::Prehashed) argv.push_back("-H");  // refuses "Ed"
    auto result = run_process(argv);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Trusted comment: timestamp:1\tfile:message\tversion:0.6.2"),
              std::string::npos)
        << result.out;

    // And minisign notices a changed message: the check above is a real one.
    put_file(dir / "other", kMessage + "!");
    // Index 5 is the value after -m, so an option added before it in argv would shift it. The
    // signature must now be named with -x: minisign would otherwise look for other.minisig and
    // fail for a missing file, not for the changed bytes.
    argv[5] = (dir / "other").string();
    argv.insert(argv.end(), {"-x", (dir / "message.minisig").string()});
    EXPECT_NE(run_process(argv).exit_code, 0);
  }
}

TEST(Minisign, MinisignSignaturesVerify) {
  TempDir dir;
  // -W makes a key without a password, so neither -G here nor -S below stops to ask for one.
  auto made = run_process({kMinisign, "-G", "-W", "-p", (dir / "key.pub").string(), "-s",
                           (dir / "key.sec").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto key = parse_public_key(file_text(dir / "key.pub"));
  ASSERT_TRUE(key);
  // The key line alone reads the same.
  const std::string pub_text = file_text(dir / "key.pub");
  // Starting one past the first newline drops the untrusted comment and leaves the Base64 key with
  // its line end.
  const std::string line = pub_text.substr(pub_text.find('\n') + 1);
  EXPECT_EQ(parse_public_key(line), key);

  put_file(dir / "message", kMessage);
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::vector<std::string> argv = {kMinisign, "-S", "-s", (dir / "key.sec").string(), "-m",
                                     (dir / "message").string(), "-t", "file:message version:1"};
    if (legacy) argv.push_back("-l");
    auto signed_ = run_process(argv);
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    auto signature = parse_signature(file_text(dir / "message.minisig"));
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->algorithm, legacy ? Algorithm::Pure : Algorithm::Prehashed);
    // On success verify hands back the trusted comment, so the text given with -t is compared only
    // once the signatures have held.
    auto comment = verify(*key, *signature, kMessage);
    ASSERT_TRUE(comment) << error_text(comment.error());
    EXPECT_EQ(*comment, "file:message version:1");
    EXPECT_EQ(verify(*key, *signature, kMessage + "!").error(), Error::InvalidSignature);
  }
}

TEST(Minisign, FailuresAreTold) {
  auto pair = generate();
  auto other = generate();
  ASSERT_TRUE(pair && other);
  // Another key under the same id: the id check passes, the signature does not.
  auto impostor = from_seed(std::string(32, 'k'), pair->public_key.key_id);
  ASSERT_TRUE(impostor);
  for (const auto& c : kAlgorithms) {
    SCOPED_TRACE(c.name);
    auto text = sign(*pair, kMessage, "file:a version:1", c.algorithm);
    ASSERT_TRUE(text);
    auto signature = parse_signature(*text);
    ASSERT_TRUE(signature);
    ASSERT_TRUE(verify(pair->public_key, *signature, kMessage));

    // A signature by pair would fail under this key anyway, so the error shows that key ids are
    // compared before the signature is checked.
    EXPECT_EQ(verify(other->public_key, *signature, kMessage).error(), Error::KeyIdMismatch);
    EXPECT_EQ(verify(impostor->public_key, *signature, kMessage).error(),
              Error::InvalidSignature);
    // The global signature covers the trusted comment and the message signature does not, so this
    // edit passes the first check and fails the second.
    auto changed_comment = *signature;
    changed_comment.trusted_comment = "file:a version:2";
    EXPECT_EQ(verify(pair->public_key, changed_comment, kMessage).error(), Error::InvalidGlobal);
    // The algorithm is bound to the signature: relabelling it breaks the check.
    auto relabelled = *signature;
    // A prehashed signature is made over the message's BLAKE2b hash, a pure one over the message
    // itself. With the label swapped, the check runs over bytes that were not signed.
    relabelled.algorithm =
        c.algorithm == Algorithm::Pure ? Algorithm::Prehashed : Algorithm::Pure;
    EXPECT_EQ(verify(pair->public_key, relabelled, kMessage).error(), Error::InvalidSignature);
  }
}

TEST(Minisign, MalformedFilesAreRefused) {
  auto pair = generate();
  ASSERT_TRUE(pair);
  auto text = sign(*pair, "m", "file:a");
  ASSERT_TRUE(text);
  ASSERT_TRUE(parse_signature(*text));
  std::string crlf;
  for (char c : *text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(parse_signature(crlf));
  std::string unterminated = *text;
  // Only the final newline goes: the last line need not be terminated.
  unterminated.pop_back();
  EXPECT_TRUE(parse_signature(unterminated));

  // Returns line n without its newline, counted from 0: untrusted comment, signature, trusted
  // comment, global signature. Keep n below 4: past the end, find gives npos, and npos + 1 wraps
  // to the start of the text.
  const auto line = [&](int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = text->find('\n', start) + 1;
    return text->substr(start, text->find('\n', start) - start);
  };
  const auto raw = *base64::decode(line(1));
  // The last three entries are valid Base64 with wrong content: an algorithm tag that is neither
  // Ed nor ED, a signature one byte short, and a global signature of 5 bytes where Ed25519 has 64.
  // Their missing final newline is not the reason for refusal, as the unterminated text above
  // parses.
  const std::string bad_signatures[] = {
      "",
      *text + "\n",                                                 // an empty fifth line
      *text + "extra\n",                                            // a fifth line
      line(0) + "\n" + line(1) + "\n" + line(3) + "\n",             // no trusted comment
      "comment\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n",  // no untrusted marker
      line(0) + "\n" + line(1) + " \n" + line(2) + "\n" + line(3) + "\n",  // blank in Base64
      line(0) + "\n" + base64::encode("Ex" + raw.substr(2)) + "\n" + line(2) + "\n" + line(3),
      line(0) + "\n" + base64::encode(raw.substr(0, raw.size() - 1)) + "\n" + line(2) + "\n" +
          line(3),
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + base64::encode("short"),
  };
  for (const auto& bad : bad_signatures) {
    EXPECT_EQ(parse_signature(bad).error(), Error::Malformed) << bad;
  }

  const std::string key_line = public_key_line(pair->public_key);
  const auto key_raw = *base64::decode(key_line);
  EXPECT_EQ(parse_public_key(public_key_file(pair->public_key)), pair->public_key);
  // Two key lines are one too many. The tag ED belongs to signatures, while a key carries Ed for
  // both algorithms. The appended x shows that the decoded length must match exactly, and the last
  // entry has a comment but no key.
  const std::string bad_keys[] = {
      "",
      key_line + "\n" + key_line,
      base64::encode("ED" + key_raw.substr(2)),
      base64::encode(key_raw + "x"),
      "untrusted comment: x\n",
  };
  for (const auto& bad : bad_keys) {
    EXPECT_EQ(parse_public_key(bad).error(), Error::Malformed) << bad;
  }
}

// A trusted comment is one line of bytes, read back exactly as it was written and signed: a
// carriage return that a CRLF line end does not account for, or a NUL, is refused on both sides
// rather than read as something the signer did not sign.
TEST(Minisign, TrustedCommentReadsBackAsSigned) {
  auto pair = generate();
  ASSERT_TRUE(pair);
  // Tab, vertical tab and bytes that are not UTF-8 do not end a line, so they are allowed.
  const std::string odd_but_one_line = std::string("tab\t vt\v \xff\xfe end");
  auto text = sign(*pair, "m", odd_but_one_line);
  ASSERT_TRUE(text);
  auto read = parse_signature(*text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->trusted_comment, odd_but_one_line);
  EXPECT_EQ(verify(pair->public_key, *read, "m"), odd_but_one_line);

  const std::size_t start = text->find("trusted comment: ", 1) + 17;
  const std::size_t end = text->find('\n', start);
  const std::string comments[] = {"a\r", "a\rb", "\r", std::string("a\0b", 3), "a\r\r\r\r\r"};
  for (const auto& comment : comments) {
    std::string file = *text;
    file.replace(start, end - start, comment);
    EXPECT_EQ(parse_signature(file).error(), Error::CommentNotOneLine) << comment;
    EXPECT_EQ(sign(*pair, "m", comment).error(), Error::CommentNotOneLine) << comment;
  }
  EXPECT_EQ(sign(*pair, "m", "two\nlines").error(), Error::CommentNotOneLine);
  // The fifth argument is held to the same one-line rule as the trusted comment in the third.
  EXPECT_EQ(sign(*pair, "m", "ok", Algorithm::Prehashed, "two\rlines").error(),
            Error::CommentNotOneLine);
}

}  // namespace
}  // namespace quorlane::minisign
