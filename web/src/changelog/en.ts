// The application's release history in English, newest first. Each entry starts with a line
// "## vX.Y.Z - YYYY-MM-DD" and its body runs to the next such line.
export default `# Release history

## v0.6.1 - 2026-12-12

The first release of HalverineRouter Desktop for Linux.

- **Device sign-in**: connect this computer with HalverineRouter device authorization. The device certificate is renewed and recovered automatically, and revoked when you disconnect.
- **Local router**: an HTTP/1.1 router on 127.0.0.1:19099 forwards your agents' requests to the upstream relay over mutual TLS. The router page shows its state and the relay's health, explains start failures, identifies a process that occupies the port, and lets you choose another port when the system reserves the default one.
- **Agent configuration**: detects Claude Code, Codex and OpenCode, discovers the models your API key may use, previews every file change and writes it as one transaction with backups and automatic rollback. A clean-up removes exactly what was written. Model configurations can be imported and exported.
- **API key and usage**: the key is kept only on this computer and never shown again. Usage by period and by model, with spending limits.
- **Image workbench**: chat with a model that also generates and edits pictures, with reference pictures and conversations stored on this computer.
- **Logs and diagnostics**: router and application logs with secrets removed, a diagnostic snapshot to copy and a support bundle to export.
- **Settings and updates**: launch at login, Chinese and English, three themes, signed updates with release notes, and preparation for uninstalling.
- A tray menu to show the window, start or stop the router and quit; only one instance runs at a time.
`;
