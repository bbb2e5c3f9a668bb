// The renderer: the exact bytes of a site's vhost file, rendered whole from
// its model. Pure and deterministic: the same model always gives the same
// bytes, which is how an edit tells a change from a no-op.
#pragma once

#include <string>
#include <string_view>

#include "vhost/model.h"

namespace tarv::vhost {

// The first line of every vhost the renderer writes, followed by the domain.
inline constexpr std::string_view kManagedHeader = "# tarv-plugin-site managed vhost for ";
// The line every server block the renderer writes carries.
inline constexpr std::string_view kCoverageLine = "include /etc/nginx/conf.d/tarv-waf-*.inc;";

// The complete vhost text. Never fails and checks nothing: every value is
// validated before it reaches the model.
std::string renderVHost(const SiteState& m);
// Whether the model renders to exactly this text: renderVHost(m) == text,
// without building the rendering.
bool rendersTo(const SiteState& m, std::string_view text);

// The marker comments of a managed block (without indentation or line end).
std::string openMarker(std::string_view name);
std::string closeMarker(std::string_view name);

}  // namespace tarv::vhost
