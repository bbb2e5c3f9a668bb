// The plugin's own fixed texts that the end-to-end tests compare answers
// with, byte for byte.
#pragma once

namespace tarv::e2e::text {

// Results.
inline constexpr const char* kCreateNotApplied =
    "配置已保存，但本机没有可用的 nginx，尚未生效：安装并启动 nginx "
    "后重新建站即可生效（也可以在「连接配置」里连接已检测到的 nginx 容器）。";
// Says the deletion is saved but neither the check nor the reload ran for want of a usable nginx,
// and asks the user to confirm again once it runs.
inline constexpr const char* kDeleteNotApplied =
    "配置已删除，但本机没有可用的 nginx，校验与重载未执行：安装并启动 nginx 后再确认一次即可。";
inline constexpr const char* kReasonModeOff = "nginx_mode=off：已关闭 nginx 校验与重载";
// The star is literal text standing for several variable names; it is not a pattern for the tests
// to expand.
inline constexpr const char* kReasonCmdOff = "已通过 TARV_NGINX_*_CMD=off 关闭";

// Create and delete.
inline constexpr const char* kTestFailedCreate = "nginx 配置校验失败，已回滚 vhost: ";
// Unlike the text above, this one says the rollback failed as well, so a test must not accept one
// for the other.
inline constexpr const char* kTestUndoFailedCreate = "nginx 配置校验失败且回滚失败: ";
// Here the site stays written though it is not in effect, whereas a failed reload on delete
// restores the backup. The text stops inside an open bracket, so more has to follow.
inline constexpr const char* kReloadFailedCreate = "站点已写入但 nginx 重载失败，当前未生效（vhost: ";
inline constexpr const char* kTestFailedDelete = "删除后 nginx 配置校验失败，已恢复备份: ";
inline constexpr const char* kTestUndoFailedDelete = "删除后 nginx 配置校验失败且恢复备份失败: ";
inline constexpr const char* kReloadFailedDelete = "删除后 nginx 重载失败，已恢复备份: ";
inline constexpr const char* kReloadUndoFailedDelete = "删除后 nginx 重载失败且恢复备份失败: ";
// Starts with a full-width semicolon because it joins nginx's output to a message that came before
// it.
inline constexpr const char* kUndoTestOutput = "；校验输出: ";
inline constexpr const char* kUndoReloadOutput = "；重载输出: ";

// Edit transaction.
inline constexpr const char* kTestFailedEdit = "nginx 配置校验失败，已回滚: ";
inline constexpr const char* kTestUndoFailedEdit = "nginx 配置校验失败且回滚失败: ";
inline constexpr const char* kReloadFailedEdit = "nginx 重载失败，已回滚到改动前配置: ";
inline constexpr const char* kReloadUndoFailedEdit = "nginx 重载失败且回滚失败: ";

// Enable and disable.
inline constexpr const char* kTestFailedToggle = "nginx 配置校验失败，已恢复原状态: ";

// A reload that ran out of time.
inline constexpr const char* kReloadUnfinishedRedone = "nginx 重载未完成（超时），已回滚到改动前配置并重新加载: ";
// Three outcomes of a timed-out reload are kept apart: rolled back and reloaded, rolled back with
// the second reload failing, and change kept with the second reload failing. In the last two the
// running configuration is unknown.
inline constexpr const char* kReloadUnfinishedUndone =
    "nginx 重载未完成（超时），已回滚到改动前配置，但再次重载未成功，nginx 正在运行的配置未知: ";
inline constexpr const char* kReloadUnfinishedKept =
    "nginx 重载未完成（超时），改动已保留，但再次重载未成功，nginx 正在运行的配置未知: ";
inline constexpr const char* kReloadAgainOutput = "；再次重载: ";

// A reload the running nginx did not take.
inline constexpr const char* kKeptOldConfig = "nginx 重载后仍在运行旧配置（新配置未被采用），改动已回滚: ";
// The text above says nginx still runs the old configuration; this one says the new one was not
// taken and a second reload followed the rollback.
inline constexpr const char* kNoNewConfig = "nginx 重载后未换上新配置，改动已回滚并再次重载: ";
// A reload signalled through the host's channel, whose master the plugin cannot see.
inline constexpr const char* kReloadUnconfirmedByChannel =
    "nginx 已收到重载信号，但插件未能确认它已换上新配置：经内核 root-action 通道重载时插件看不到 nginx 主进程";

// Privilege errors.
inline constexpr const char* kLabelTest = "nginx 配置校验";
inline constexpr const char* kLabelReload = "nginx 重载";
// Follows a label with no space between: kLabelReload and this give "nginx 重载失败：".
inline constexpr const char* kNeedRootSep = "失败：";
inline constexpr const char* kNeedRootCommandHint =
    "nginx 命令需要 root：请以 root 启动 Tarv（sudo systemctl restart tarv），插件会经内核提权通道执行已声明的 root "
    "动作（nginx-test / nginx-reload / nginx-dump），插件进程自身不需要 root。若 tarv 已是 root "
    "仍报此错，检查插件是否已获 system:admin 授权。";

// A root-owned conf.d and a plugin without root.
inline constexpr const char* kConfDirRootA = "conf.d 目录 ";
// The directory's path goes between A and B, and B leaves a bracket open for the detail that
// follows.
inline constexpr const char* kConfDirRootB = " 属于 root 且当前用户无权写入（";
inline constexpr const char* kConfDirRootHint =
    "写 vhost 走内核受控写通道（ADR-0052），不需要给插件用户 conf.d 目录写权限：请以 root 启动 Tarv（sudo systemctl "
    "restart tarv）后重试；插件进程自身不持有 root，也不应把 conf.d 目录的写权限交给插件用户（那条路已被 ADR-0052 "
    "否决）。";
inline constexpr const char* kEditBackupFailed = "备份 vhost 失败: ";
inline constexpr const char* kManifestWriteFailed = "更新站点清单失败: ";

// Store transactions.
inline constexpr const char* kUnmanagedInTheWay = "目标 vhost 已存在但不在本插件清单中，拒绝覆盖: ";
inline constexpr const char* kUnmanagedHint =
    "这是宿主已有的文件，插件不会自动删除或覆盖；请把它改名或迁移到别处后重试。";
// Both ends are allowed, so 0 and 65536 are the nearest refused values.
inline constexpr const char* kPortRange = "port 必须在 1..65535";
inline constexpr const char* kRootBad = "root 非法: ";
inline constexpr const char* kRootAbsolute = "必须是绝对路径";
inline constexpr const char* kRootRedundant = "不能含冗余路径分量";
// Spaces, semicolons, braces and line breaks would end an nginx argument or open a block, so such
// a root could change the configuration around it.
inline constexpr const char* kRootChars = "仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行";
inline constexpr const char* kRootTooLong = "超过 4095 字节（nginx 单个参数的上限）";
// Concerns the generated vhost, while kDefaultServerParam concerns what the caller asked for.
inline constexpr const char* kDefaultServerRendered = "生成的 vhost 含 default_server，拒绝落盘";
inline constexpr const char* kManifestVersion = "不支持的站点清单版本";

// The store's check of every managed vhost.
inline constexpr const char* kLayoutMismatch = "站点清单路径与当前布局不一致：";
// One vhost that cannot be confirmed stops the whole re-render before anything is written, so no
// half-upgraded set remains.
inline constexpr const char* kFailClosedHint = "无法确认全部已管理 vhost；为避免半升级，已拒绝重渲染（未写盘）";

// Params and domain.
inline constexpr const char* kDefaultServerParam = "禁止占用 default_server（红队 R6）";
inline constexpr const char* kParamsNotObject = "params 必须是 JSON 对象";
inline constexpr const char* kParamsDecode = "params 解析失败: ";
inline constexpr const char* kDomainMissing = "缺少必填字段 domain";
// 253 characters is the longest a DNS name can be in text form.
inline constexpr const char* kDomainTooLong = "domain 超过 253 字符";
inline constexpr const char* kDomainLower = "domain 必须为小写";
// The demand for two labels rules out bare names such as "localhost".
inline constexpr const char* kDomainPattern = "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签";

// Site lookup.
inline constexpr const char* kSiteNotFound = "站点不存在：";
inline constexpr const char* kSiteDisabled = "站点已禁用，请先 site.enable（domain: ";

// Index files.
inline constexpr const char* kIndexTooMany = "index 文件数超过上限 16";
// The limit itself is allowed: 16 files pass and 17 do not.
inline constexpr const char* kIndexBad = "index 文件名非法: ";
// Closes the message begun by kIndexBad, with the offending file name between them.
inline constexpr const char* kIndexBadTail = "（只允许字母数字与 ._-，且不得为 . / ..）";

}  // namespace tarv::e2e::text
