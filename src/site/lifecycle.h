// site.create and site.delete: the store's create and delete transactions
// (vhost/transactions.h) proven with nginx's test and reload, undone when the
// test fails (create keeps its file after a failed reload: saved but not in
// effect), and their answers. The two SiteService members are defined here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::site {

// The fixed texts of a change that was saved but not applied.
extern const std::string_view kCreateNotAppliedMessage;
extern const std::string_view kDeleteNotAppliedMessage;

// The verb handlers: raw params in, the result's JSON text or the Error out.
std::expected<std::string, Error> createHandler(SiteService& svc, std::string_view params);
std::expected<std::string, Error> deleteHandler(SiteService& svc, std::string_view params);

}  // namespace tarv::site
