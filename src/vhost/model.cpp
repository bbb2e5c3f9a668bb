/*
 * Holds the constant tables and default values behind the site model. The rewrite and FastCGI
 * tables have static storage, so the spans and pointers handed out stay valid for the program's
 * life. Template lookup also serves parsing, where a file's template name counts only if it is
 * found here.
 */
#include "vhost/model.h"

namespace tarv::vhost {

namespace {

// The query string is spelled out because try_files does not carry it into its fallback URI.
constexpr std::string_view kWordpress[] = {
    R"~(    location / {)~",
    R"~(        try_files $uri $uri/ /index.php?$query_string;)~",
    R"~(    })~",
};

// Existing files and directories bypass the rewrite; otherwise /blog/1 becomes
// /index.php?s=/blog/1.
constexpr std::string_view kThinkPHP[] = {
    R"~(    location / {)~",
    R"~(        if (!-e $request_filename) {)~",
    R"~(            rewrite ^(.*)$ /index.php?s=$1 last;)~",
    R"~(        })~",
    R"~(    })~",
};

// Order matters, as the first matching rule wins. /forum-2-1.html must meet the forum rule (fid=2,
// page=1) before the generic one, which would give forum.php?mod=2&page=1.
constexpr std::string_view kDiscuz[] = {
    R"~(    location / {)~",
    R"~(        rewrite ^([^\.]*)/topic-(.+)\.html$ $1/portal.php?mod=topic&topic=$2 last;)~",
    R"~(        rewrite ^([^\.]*)/article-([0-9]+)-([0-9]+)\.html$ $1/portal.php?mod=view&aid=$2&page=$3 last;)~",
    R"~(        rewrite ^([^\.]*)/forum-(\w+)-([0-9]+)\.html$ $1/forum.php?mod=forumdisplay&fid=$2&page=$3 last;)~",
    R"~(        rewrite ^([^\.]*)/thread-([0-9]+)-([0-9]+)-([0-9]+)\.html$ $1/forum.php?mod=viewthread&tid=$2&extra=page%3D$4&page=$3 last;)~",
    R"~(        rewrite ^([^\.]*)/space-(username|uid)-(.+)\.html$ $1/home.php?mod=space&$2=$3 last;)~",
    R"~(        rewrite ^([^\.]*)/(fid|tid)-([0-9]+)\.html$ $1/index.php?action=$2&value=$3 last;)~",
    R"~(        rewrite ^([^\.]*)/([a-zA-Z0-9_-]+)-([0-9]+)-([0-9]+)\.html$ $1/$2.php?mod=$3&page=$4 last;)~",
    R"~(        rewrite ^([^\.]*)/([a-zA-Z0-9_-]+)-([0-9]+)\.html$ $1/$2.php?id=$3 last;)~",
    R"~(    })~",
};

constexpr std::string_view kNextJS[] = {
    R"~(    location / {)~",
    R"~(        try_files $uri $uri/ /index.html;)~",
    R"~(    })~",
};

// Two names may share one set of lines, so the name, not the lines, identifies a template.
const RewriteTemplate kTemplates[] = {
    {"none", {}},        {"wordpress", kWordpress}, {"laravel", kWordpress}, {"thinkphp", kThinkPHP},
    {"discuz", kDiscuz}, {"nextjs", kNextJS},
};

// Each entry carries its own semicolon; if_not_empty keeps HTTPS from being passed on plain HTTP
// requests.
constexpr std::string_view kFastcgiParams[] = {
    R"~(SCRIPT_FILENAME $document_root$fastcgi_script_name;)~",
    R"~(QUERY_STRING $query_string;)~",
    R"~(REQUEST_METHOD $request_method;)~",
    R"~(CONTENT_TYPE $content_type;)~",
    R"~(CONTENT_LENGTH $content_length;)~",
    R"~(SCRIPT_NAME $fastcgi_script_name;)~",
    R"~(REQUEST_URI $request_uri;)~",
    R"~(DOCUMENT_URI $document_uri;)~",
    R"~(DOCUMENT_ROOT $document_root;)~",
    R"~(SERVER_PROTOCOL $server_protocol;)~",
    R"~(REQUEST_SCHEME $scheme;)~",
    R"~(HTTPS $https if_not_empty;)~",
    R"~(GATEWAY_INTERFACE CGI/1.1;)~",
    R"~(SERVER_SOFTWARE nginx/$nginx_version;)~",
    R"~(REMOTE_ADDR $remote_addr;)~",
    R"~(REMOTE_PORT $remote_port;)~",
    R"~(SERVER_ADDR $server_addr;)~",
    R"~(SERVER_PORT $server_port;)~",
    R"~(SERVER_NAME $server_name;)~",
    R"~(REDIRECT_STATUS 200;)~",
};

}  // namespace

SiteState newSiteState() { return SiteState{}; }

// Port and index must match the fallbacks in parseWith, or an empty file would parse to a
// different model.
SiteState parseDefaultSiteState(std::string_view domain, std::string defaultRoot) {
  SiteState m;
  m.domain = std::string(domain);
  m.root = std::move(defaultRoot);
  m.port = 80;
  m.index = {"index.html", "index.htm", "index.php"};
  return m;
}

std::span<const RewriteTemplate> rewriteTemplates() { return kTemplates; }

const RewriteTemplate* findRewriteTemplate(std::string_view name) {
  // The match is exact and case-sensitive: "WordPress" finds nothing.
  for (const auto& t : kTemplates)
    if (t.name == name) return &t;
  return nullptr;
}

std::span<const std::string_view> fastcgiParams() { return kFastcgiParams; }

}  // namespace tarv::vhost
