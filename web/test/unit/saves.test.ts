// Why a save failed, as the page says it: the causes it words itself in its own language, the
// system's text (redacted) for any other, nothing when the back end gave no reason.
import { test } from "node:test";
import assert from "node:assert/strict";
import { lookup, TABLES } from "../../src/i18n";
import { saveFailure } from "../../src/lib/save.logic";

const said = (value: unknown, language: "en" | "zh-CN") => {
  const failure = saveFailure(value);
  return failure ? lookup(TABLES, language, failure.key, failure.params) : null;
};

test("a failed save's reason: the page's own words for the common causes, the system's for the rest", () => {
  const cases: [string, unknown, string | null, string | null][] = [
    // The error value of a failed picture save or support bundle, and a download's outcome.
    ["no such folder", { code: "WORKBENCH_FAILED", reason: "no such file or directory", reason_code: "no_such_folder" }, "所选文件夹不存在。", "The chosen folder does not exist."],
    // A folder that is there but takes no new file, or a path through a file: no missing folder.
    ["no file can be made there", { status: "failed", reason: "no such file or directory", reason_code: "cannot_create_file" }, "无法在该位置创建文件。", "No file can be created at that location."],
    ["a path through a file", { code: "EXPORT_FAILED", reason: "not a directory", reason_code: "cannot_create_file" }, "无法在该位置创建文件。", "No file can be created at that location."],
    ["permission denied", { status: "failed", reason: "permission denied", reason_code: "permission_denied" }, "没有在该位置写入的权限。", "You do not have permission to write there."],
    ["disk full", { code: "EXPORT_FAILED", reason: "no space left on device", reason_code: "disk_full" }, "磁盘空间已满。", "The disk is full."],
    ["read-only", { status: "failed", reason: "read-only file system", reason_code: "read_only_file_system" }, "该位置所在的文件系统为只读。", "That location is on a read-only file system."],
    // A cause without words of the page's own: the system's text, whatever the code says.
    ["other cause", { status: "failed", reason: "file too large" }, "系统提示：file too large", "System message: file too large"],
    ["unknown code", { status: "failed", reason: "input/output error", reason_code: "io_error" }, "系统提示：input/output error", "System message: input/output error"],
    ["a code on the prototype is no cause", { status: "failed", reason: "x", reason_code: "toString" }, "系统提示：x", "System message: x"],
    ["secret in the text", { status: "failed", reason: "bad key sk-abcdefgh12345678" }, "系统提示：bad key [REDACTED KEY]", "System message: bad key [REDACTED KEY]"],
    // Nothing said why.
    ["no reason", { code: "WORKBENCH_FAILED", message: "the workbench operation failed" }, null, null],
    ["blank reason", { status: "failed", reason: "  " }, null, null],
    ["a plain text error", "export task failed", null, null],
    ["null", null, null, null],
  ];
  for (const [name, value, zh, en] of cases) {
    assert.equal(said(value, "zh-CN"), zh, name);
    assert.equal(said(value, "en"), en, name);
  }
});
