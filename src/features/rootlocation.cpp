/*
 * Refuses an edited model whose hand-written root rules meet a proxy or a template with lines, but
 * only while the nginx configuration test is disabled.
 */
#include "features/rootlocation.h"

#include "vhost/customrules.h"

namespace tarv::features {

std::optional<Error> secondRootLocationErr(const vhost::SiteState& edited, const nginx::NginxRunner& runner) {
  if (!runner.test.disabled) return std::nullopt;
  if (edited.rewriteCustom.empty() || !vhost::hasCustomRootLocation(edited.rewriteCustom)) return std::nullopt;
  std::string other;
  // The proxy is looked at first. An unknown template, or one without lines, leaves the
  // hand-written rules as the sole owner.
  if (edited.proxy) {
    other = "反向代理（site.setProxy）";
  } else if (const auto* t = vhost::findRewriteTemplate(edited.rewrite); t && !t->lines.empty()) {
    other = "伪静态模板 " + std::string(t->name) + "（site.setRewrite）";
  } else {
    return std::nullopt;
  }
  return Error::make("E_CONFLICT", "location / 被两处占用：自定义伪静态（site.rewrite.set）与" + other +
                                       "。nginx 配置校验未启用，这样的 vhost 会在 nginx 下次加载时被拒绝，已拒绝保存："
                                       "请先移除其中一处");
}

}  // namespace tarv::features
