// What the edit transaction (SiteService::applyEditWith, service.h) shares
// with the verbs that end the same way.
#pragma once

#include "nginx/apply.h"

namespace tarv::site {

// The fixed texts of an edit's test and reload; a clone answers with them too.
nginx::ApplyTexts editApplyTexts();

}  // namespace tarv::site
