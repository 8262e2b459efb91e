import { test } from "node:test";
import assert from "node:assert/strict";
import { redact } from "../../src/lib/redact";

test("redaction rules, one case per row", () => {
  const cases: [string, string][] = [
    // PEM blocks of each kind, to the nearest END marker of any kind
    ["a -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- b", "a [REDACTED PEM] b"],
    ["-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----", "[REDACTED PEM]"],
    ["-----BEGIN EC PRIVATE KEY-----x-----END CERTIFICATE-----y-----END EC PRIVATE KEY-----", "[REDACTED PEM]y-----END EC PRIVATE KEY-----"],
    ["-----begin openssh private key-----\nx\n-----end openssh private key-----", "[REDACTED PEM]"],
    ["-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\ny\n-----END CERTIFICATE-----", "[REDACTED PEM]\n[REDACTED PEM]"],
    // a block cut off before its END marker hides the rest of the text
    ["head\n-----BEGIN PRIVATE KEY-----\nMIIEvQ\nmore", "head\n[REDACTED PEM]"],
    ["-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----"],
    // Bearer tokens end at white space, comma or semicolon
    ["use Bearer abc.def-123, then", "use Bearer [REDACTED], then"],
    ["bearer\tT0k;rest", "Bearer [REDACTED];rest"],
    ["Bearers abc", "Bearers abc"],
    // named secrets keep the word and the separator
    ["password=hunter2 next", "password=[REDACTED] next"],
    ["api_key : abc;", "api_key : [REDACTED];"],
    ["API-KEY=abc", "API-KEY=[REDACTED]"],
    ["apikey:abc", "apikey:[REDACTED]"],
    ["access_token=a access-token=b accesstoken=c", "access_token=[REDACTED] access-token=[REDACTED] accesstoken=[REDACTED]"],
    ["client_secret = s3,x", "client_secret = [REDACTED],x"],
    ["Proxy-Authorization: Basic Zm9v", "Proxy-Authorization: [REDACTED] Zm9v"],
    ["Authorization: Bearer abc", "Authorization: [REDACTED] [REDACTED]"],
    ["mypassword=x", "mypassword=x"],
    ["api key=x", "api key=x"],
    // secret-key tokens: whole word, at least 8 characters, letter case significant
    ["key sk-abcdefgh end", "key [REDACTED KEY] end"],
    ["sk-abcdefg", "sk-abcdefg"],
    ["task-abcdefghij", "task-abcdefghij"],
    ["SK-abcdefghij", "SK-abcdefghij"],
    ["(sk-live_1234-5678)", "([REDACTED KEY])"],
    // canary runs: no white space, quote, comma or semicolon; no equals sign before the word
    ["token=my-canary-123 ok", "token=[REDACTED CANARY] ok"],
    ["x \"a.CANARY.b\" y", "x \"[REDACTED CANARY]\" y"],
    ["canary", "[REDACTED CANARY]"],
    ["canaryfish", "canaryfish"],
    ["a,canary;b", "a,[REDACTED CANARY];b"],
    ["nothing secret here", "nothing secret here"],
  ];
  for (const [input, expected] of cases) assert.equal(redact(input), expected, JSON.stringify(input));
});
