// One owner of a site's root location "/".
//
// A vhost serves "/" from one location: the reverse proxy's, else the rewrite
// template's, else the default static one. Hand-written rules that open
// "location /" (or "location ^~ /") replace only the default one, so a model
// with such rules beside a proxy or a template renders two root locations,
// which nginx refuses to load. nginx's configuration test catches that and the
// edit is undone; when no test will run, the edit has to be refused before
// anything is written.
#pragma once

#include <optional>

#include "nginx/runner.h"
#include "pluginapi/error.h"
#include "vhost/model.h"

namespace tarv::features {

using pluginapi::Error;

// Called at the end of an edit on the changed model. "E_CONFLICT" naming the
// two owners of "/" when the model renders two root locations and the
// runner's configuration test is switched off; none otherwise (one root
// location, or a test that will refuse the vhost itself).
std::optional<Error> secondRootLocationErr(const vhost::SiteState& edited, const nginx::NginxRunner& runner);

}  // namespace tarv::features
