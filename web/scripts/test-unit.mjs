#!/usr/bin/env node
// Runs the unit tests (test/unit/*.test.ts): node scripts/test-unit.mjs [NAME-FILTER]
import { runTests, testFiles } from "./bundle-tests.mjs";

process.exitCode = await runTests(await testFiles("test/unit"), { concurrency: 4, filter: process.argv[2] });
