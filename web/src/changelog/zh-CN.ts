// The application's release history in Simplified Chinese, newest first. Each entry starts with a
// line "## vX.Y.Z - YYYY-MM-DD" and its body runs to the next such line.
export default `# 版本历史

## v0.6.1 - 2026-12-12

HalverineRouter 桌面版的首个 Linux 版本。

- **设备登录**：通过 HalverineRouter 设备授权连接这台电脑。设备证书会自动续期和恢复，断开连接时会被吊销。
- **本地路由**：运行在 127.0.0.1:19099 的 HTTP/1.1 路由，通过双向 TLS 将 Agent 的请求转发到上游中继。路由页面显示运行状态和上游健康状态，说明启动失败的原因，识别占用端口的进程，并在系统保留默认端口时允许改用其他端口。
- **Agent 配置**：检测 Claude Code、Codex 和 OpenCode，发现你的 API 密钥可以使用的模型，预览每一处文件变更，并以事务方式写入，带有备份和自动回滚。清理功能只移除本应用写入的内容。模型配置支持导入和导出。
- **API 密钥与用量**：密钥只保存在这台电脑上，保存后不再显示。按时间段和模型统计用量，并显示消费额度。
- **图像工作台**：与模型对话，并生成和编辑图片；支持参考图，对话和图片保存在本机。
- **日志与诊断**：已去除敏感信息的路由日志和应用日志，可复制诊断快照、导出支持日志包。
- **设置与更新**：开机启动、中英文界面、三种主题、带更新说明的签名更新，以及卸载前准备。
- 托盘菜单可显示窗口、启动或停止路由和退出应用；同一时间只运行一个实例。
`;
