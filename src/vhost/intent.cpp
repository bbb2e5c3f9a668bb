/*
 * Keeps a write-ahead undo record for a change to a site's files, and uses it after a kill to
 * bring those files back to a consistent state. Between beginChange and endChange, each note
 * function appends the earlier state of a path to one record file and flushes it, so a caller must
 * note a path before touching it. The calls share a journal that belongs to the thread, and
 * nameChange has to come before the first note. recoverInterruptedChange reads a leftover record,
 * puts the entries back newest first or completes a nearly finished delete, has nginx test the
 * result, and removes the record last.
 */
#include "vhost/intent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/filestep.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/tempfiles.h"
#include "nginx/apply.h"
#include "nginx/runner.h"
#include "vhost/store.h"

namespace tarv::vhost {

using nlohmann::json;
using nlohmann::ordered_json;
using pluginapi::Fault;

namespace {

// ---------------------------------------------------------------------------
// The old bytes travel in the record as base64 (a vhost edited by hand need
// not be UTF-8).

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters of six bits each; a remainder of one or two bytes is padded
// with "=". The single byte "A" (65) gives v = 65 << 16, whose top two groups are both 16, hence
// "QQ==".
std::string encodeB64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  if (i < in.size()) {
    const unsigned v = (at(i) << 16) | (i + 1 < in.size() ? at(i + 1) << 8 : 0);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are waiting. For "QQ==" the two
// values of 16 make 1040 with 12 bits; shifting right by 4 gives 65, "A", and the 4 padding bits
// are dropped at the "=". A character outside the alphabet fails the whole value, while an empty
// input is a valid empty file.
std::optional<std::string> decodeB64(std::string_view in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto pos = kB64.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // v is not cleared between characters: at most 12 of its low bits are still wanted, and older
    // ones shift out of the unsigned value harmlessly.
    v = (v << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xff));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// One file as the record keeps it.

struct Entry {
  std::string path;
  std::string channelDomain;  // a vhost written through the root-action channel
  bool tree = false;          // a directory the change fills (existed: it was empty)
  // State before the change. False means that undoing removes the path again.
  bool existed = false;
  mode_t mode = 0;
  std::string data;
};

// One entry is one line of JSON: dump escapes any line feed inside a string, so the final "\n"
// reliably marks a complete entry. Mode and data are written just for a file that existed, since
// undoing the other kinds needs no content. The replace handler keeps dump from throwing on text
// that is not UTF-8.
std::string entryLine(const Entry& e) {
  ordered_json j = ordered_json::object();
  j["path"] = e.path;
  if (!e.channelDomain.empty()) j["channel"] = e.channelDomain;
  if (e.tree) j["tree"] = true;
  j["existed"] = e.existed;
  if (e.existed && !e.tree) {
    j["mode"] = e.mode;
    j["data"] = encodeB64(e.data);
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Parsing is told not to throw, so broken JSON arrives as a value that is not an object and gives
// nullopt, as do a missing path and undecodable data.
std::optional<Entry> parseEntry(std::string_view line) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) return std::nullopt;
  Entry e;
  e.path = j["path"].get<std::string>();
  if (j.contains("channel") && j["channel"].is_string()) e.channelDomain = j["channel"].get<std::string>();
  e.tree = j.value("tree", false);
  e.existed = j.value("existed", false);
  if (e.existed && !e.tree) {
    e.mode = static_cast<mode_t>(j.value("mode", 0600));
    auto data = decodeB64(j.value("data", std::string()));
    if (!data) return std::nullopt;
    e.data = std::move(*data);
  }
  return e;
}

// ---------------------------------------------------------------------------
// The change in progress on this thread.

struct Journal {
  bool active = false;
  const VHostStore* store = nullptr;
  std::string path;  // the record
  std::string tag;   // of the change's temporary files
  std::string verb;
  std::string domain;
  base::UniqueFd fd;  // open once the first note is written
  // Paths already in the record. The first note of a path holds its state before the change; a
  // second one would record bytes the change itself had written.
  std::set<std::string> noted;
  bool undoing = false;
};

// Each thread has its own journal, so a note made on a thread that did not call beginChange finds
// it inactive and does nothing.
thread_local Journal journal;

// Writes text and flushes it to stable storage.
Status writeAll(int fd, std::string_view text, const std::string& path) {
  if (auto w = base::writeFully(fd, text, path); !w) return w;
  base::fileStep();
  // The flush has to succeed before a note returns success, because the caller then overwrites the
  // file whose old bytes this text holds.
  if (::fsync(fd) != 0) return pluginapi::fail(Fault::os(errno, "sync " + path));
  return {};
}

// The tag is raw bytes and therefore goes in as hex. parseRecord reads back verb, domain and tag;
// the pid is there for a person looking at the file.
std::string headLine(const Journal& j) {
  ordered_json h = ordered_json::object();
  h["intent"] = 1;
  h["verb"] = j.verb.empty() ? std::string("change") : j.verb;
  if (!j.domain.empty()) h["domain"] = j.domain;
  h["tag"] = base::hexEncode(j.tag);
  h["pid"] = static_cast<long>(::getpid());
  return h.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Appends an entry, opening the record with it when it is the first.
Status append(const Entry& e) {
  Journal& j = journal;
  std::string text;
  const bool first = !j.fd.valid();
  if (first) {
    base::fileStep();
    // O_EXCL refuses a record that already exists, so the old states an earlier interrupted change
    // left for recovery are not mixed with new ones.
    j.fd = base::UniqueFd(::open(j.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
    if (!j.fd.valid()) return pluginapi::fail(Fault::os(errno, "open " + j.path).wrap("写入改动记录失败: "));
    // Head and first entry go out in one write and one flush. If the entry is cut short behind a
    // whole head, the record simply has no entries and there is nothing to undo.
    text = headLine(j);
  }
  text += entryLine(e);
  if (auto r = writeAll(j.fd.get(), text, j.path); !r) return pluginapi::fail(r.error().wrap("写入改动记录失败: "));
  if (first) {
    // Flushing the file does not secure its name: the directory is synced too, or a crash could
    // lose the new record while the changed files survive.
    if (auto r = base::syncDir(base::dirName(j.path)); !r) return pluginapi::fail(r.error().wrap("写入改动记录失败: "));
  }
  j.noted.insert(e.path);
  return {};
}

// The present state of a local path.
Result<Entry> stateOf(const std::string& path) {
  Entry e;
  e.path = path;
  auto snap = snapshotFile(path);
  if (!snap) return std::unexpected(snap.error());
  e.existed = snap->existed;
  e.mode = snap->mode;
  e.data = std::move(snap->data);
  return e;
}

// False outside a change as well, which lets the note functions be called at any time: they then
// succeed without writing.
bool shouldNote(const std::string& path) { return journal.active && !journal.noted.contains(path); }

}  // namespace

// ---------------------------------------------------------------------------
// Recording

std::string intentPath(const VHostStore& store) { return base::joinPath(store.stateDir(), kIntentName); }

bool intentPending(const VHostStore& store) {
  struct stat st {};
  return ::lstat(intentPath(store).c_str(), &st) == 0;
}

// Touches no file: the record is created by the first note, so a change that alters nothing leaves
// nothing to recover. The tag set here marks the temporary files written from now on, and the
// record carries it so that recovery can find them.
void beginChange(const VHostStore& store) {
  Journal& j = journal;
  j = Journal{};
  j.active = true;
  j.store = &store;
  j.path = intentPath(store);
  auto tag = base::randomBytes(base::kTempTagBytes);
  j.tag = tag ? *tag : std::string(base::kTempTagBytes, '\0');
  // Clears the top bit of the first byte, for example 0xc3 becomes 0x43, so the tag's hex form
  // starts with a digit from 0 to 7.
  j.tag[0] = static_cast<char>(j.tag[0] & 0x7f);  // a change's tag (base/tempfiles.h)
  base::setTempTag(j.tag);
}

// Removing the record is what makes the change final: while it exists, a recovery would treat the
// change as interrupted. A failed removal is therefore reported. The path is copied first because
// resetting the journal clears it and closes the descriptor.
Status endChange() {
  Journal& j = journal;
  const bool wrote = j.fd.valid();
  const std::string path = j.path;
  j = Journal{};
  base::setTempTag("");
  if (!wrote) return {};
  return base::removeFile(path);
}

void nameChange(std::string_view verb, std::string_view domain) {
  Journal& j = journal;
  // The head line is written together with the first entry, so a name given later could not reach
  // the record and is ignored. That matters for "delete", the verb finishesInstead looks for.
  if (!j.active || j.fd.valid()) return;
  j.verb = std::string(verb);
  j.domain = std::string(domain);
}

// To be called before the file is changed. On an error the old state is not secured, and the
// caller must leave the file alone.
Status noteFileChange(const std::string& path) {
  if (!shouldNote(path)) return {};
  auto e = stateOf(path);
  if (!e) return pluginapi::fail(e.error().wrap("记录改动前状态失败: "));
  return append(*e);
}

// With a channel in use the entry also keeps the domain, which makes recovery write or delete the
// vhost through the store and not by a direct file operation.
Status noteVHostChange(const VHostStore& store, std::string_view domain) {
  const std::string path = store.vhostPath(domain);
  if (!store.usesChannel()) return noteFileChange(path);
  if (!shouldNote(path)) return {};
  auto e = stateOf(path);
  if (!e) return pluginapi::fail(e.error().wrap("记录改动前状态失败: "));
  e->channelDomain = std::string(domain);
  return append(*e);
}

// An absent path is noted as not existing, and undoing removes the whole tree. An empty directory
// is noted as existing, and undoing empties it but keeps it. Anything else gets no entry, so
// recovery does not delete contents that were there before.
Status noteNewTree(const std::string& path) {
  if (!shouldNote(path)) return {};
  Entry e;
  e.path = path;
  e.tree = true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // There already: only an empty directory is the change's to fill.
    const base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // O_NOFOLLOW and O_DIRECTORY make a link or a plain file fail here; it is left out of the
    // record without an error.
    if (!dir.valid()) return {};
    auto names = base::dirNames(dir.get(), path);
    if (!names || !names->empty()) return {};
    e.existed = true;
  }
  return append(e);
}

// Marks that the change is being rolled back. An undone delete can be killed while its vhost is
// still missing, and without the mark finishesInstead could complete the delete it was reversing.
Status noteUndo() {
  Journal& j = journal;
  if (!j.active || !j.fd.valid() || j.undoing) return {};  // nothing touched yet, or noted already
  // parseRecord compares this line as exact text, so both spellings must stay identical.
  if (auto r = writeAll(j.fd.get(), "{\"undo\":true}\n", j.path); !r)
    return pluginapi::fail(r.error().wrap("写入改动记录失败: "));
  j.undoing = true;
  return {};
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

const base::Logger& recoveryLog() {
  static const base::Logger kLog(base::Level::kInfo, 2);
  return kLog;
}

struct Record {
  std::string verb;
  std::string domain;
  std::string tag;
  bool undoing = false;
  // In the order they were noted; recovery walks them backwards.
  std::vector<Entry> entries;
};

// A record without a whole head line was cut short before its first entry
// was flushed: nothing had been touched.
std::optional<Record> parseRecord(std::string_view text) {
  Record r;
  bool head = true;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;  // cut short: its file was not touched
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (head) {
      const json h = json::parse(line, nullptr, false);
      if (!h.is_object() || h.value("intent", 0) != 1) return std::nullopt;
      r.verb = h.value("verb", std::string());
      r.domain = h.value("domain", std::string());
      const std::string tagHex = h.value("tag", std::string());
      // Expects lowercase hex digits: "4b" gives 4 * 16 + 11 = 75.
      auto nibble = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
      for (std::size_t i = 0; i + 1 < tagHex.size(); i += 2)
        r.tag.push_back(static_cast<char>(nibble(tagHex[i]) * 16 + nibble(tagHex[i + 1])));
      head = false;
      continue;
    }
    if (line == R"({"undo":true})") {
      r.undoing = true;
      continue;
    }
    auto e = parseEntry(line);
    // Reading ends at the first entry that does not parse; those before it are still used.
    if (!e) break;
    r.entries.push_back(std::move(*e));
  }
  if (head) return std::nullopt;
  return r;
}

// Errors other than ENOENT count as present, so the caller goes on to the real operation and meets
// the error there.
bool missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Removes a directory tree, never following a link.
Status removeTree(int parent, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Already gone counts as removed, which lets a recovery that was itself killed run again over
    // the same tree.
    if (errno == ENOENT) return {};
    return pluginapi::fail(Fault::os(errno, "lstat " + path));
  }
  if (S_ISDIR(st.st_mode)) {
    base::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return pluginapi::fail(Fault::os(errno, "open " + path));
    auto names = base::dirNames(fd.get(), path);
    if (!names) return std::unexpected(names.error());
    // Children go first, since AT_REMOVEDIR takes just an empty directory. Each is reached through
    // the open descriptor of its parent, so no path is resolved again on the way down.
    for (const auto& n : *names)
      if (auto r = removeTree(fd.get(), n, base::joinPath(path, n)); !r) return r;
    base::fileStep();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return pluginapi::fail(Fault::os(errno, "rmdir " + path));
    return {};
  }
  base::fileStep();
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
    return pluginapi::fail(Fault::os(errno, "remove " + path));
  return {};
}

// Puts one file back as the record keeps it; a file already so is left alone.
Status putBack(const VHostStore& store, const Entry& e) {
  if (e.tree) {
    if (missing(e.path)) return {};
    if (!e.existed) {
      if (auto r = removeTree(AT_FDCWD, e.path, e.path); !r) return r;
      return base::syncDir(base::dirName(e.path));
    }
    base::UniqueFd dir(::open(e.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return pluginapi::fail(Fault::os(errno, "open " + e.path));
    auto names = base::dirNames(dir.get(), e.path);
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names)
      if (auto r = removeTree(dir.get(), n, base::joinPath(e.path, n)); !r) return r;
    return base::syncDir(e.path);
  }
  auto now = snapshotFile(e.path);
  // Besides saving work, this lets a repeated recovery skip the files an earlier attempt had put
  // back. If the present state cannot be read, the restore is attempted anyway.
  if (now && now->existed == e.existed && (!e.existed || (now->data == e.data && now->mode == e.mode))) return {};
  if (!e.channelDomain.empty()) {
    if (e.existed) return store.writeVHostRaw(e.channelDomain, e.data);
    return store.deleteVHost(e.channelDomain);
  }
  return FileSnapshot{.path = e.path, .data = e.data, .mode = e.mode, .existed = e.existed}.restore();
}

// A delete whose vhost is gone has done its part that nginx sees, and its
// manifest entry went before the vhost: what is left is to remove the rest.
bool finishesInstead(const VHostStore& store, const Record& r) {
  // The undo mark rules out finishing, even when the files on disk look like those of a nearly
  // complete delete.
  if (r.verb != "delete" || r.domain.empty() || r.undoing) return false;
  if (!missing(store.vhostPath(r.domain))) return false;
  auto m = store.loadManifestUnlocked();
  // A manifest that cannot be loaded, or that still lists the site, means undo.
  return m && !m->sites.contains(r.domain);
}

// Here the entries serve as the list of files to delete; their saved contents are not used. The
// manifest is skipped because it is shared by all sites and has already lost this one. Missing
// paths are passed over, so finishing can be repeated after another kill.
Status finish(const VHostStore& store, const Record& r) {
  for (const Entry& e : r.entries) {
    if (e.path == store.manifestPath() || missing(e.path)) continue;
    if (auto s = e.channelDomain.empty() ? removeFileAndForget(e.path) : store.deleteVHost(e.channelDomain); !s)
      return s;
  }
  // The disabled copies go last in a delete: the record names them only when
  // the kill came after their removal had begun.
  for (const std::string& copy : {store.disabledPath(r.domain), store.vhostPath(r.domain) + ".disabled"}) {
    if (missing(copy)) continue;
    if (auto s = removeFileAndForget(copy); !s) return s;
  }
  return {};
}

// Removes the temporary files the change left, known by its tag, from every
// directory it wrote in.
void removeTaggedTempFiles(const VHostStore& store, const Record& r) {
  // A set, as several entries often share a directory. The store's own directories are searched
  // even when no entry names a file in them.
  std::set<std::string> dirs{store.stateDir(), store.backupDir(), store.vhostDir(), store.dir};
  for (const Entry& e : r.entries) dirs.insert(base::dirName(e.path));
  for (const auto& dir : dirs) {
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Cleaning up is best effort: a directory that cannot be opened or listed is skipped, and
    // failures do not stop the recovery.
    if (!fd.valid()) continue;
    auto all = base::dirNames(fd.get(), dir);
    if (!all) continue;
    std::vector<std::string> names;
    for (auto& n : *all)
      if (base::hasTempTag(n, r.tag)) names.push_back(std::move(n));
    for (const auto& n : names) {
      base::fileStep();
      (void)::unlinkat(fd.get(), n.c_str(), 0);
    }
    if (!names.empty()) {
      base::fileStep();
      (void)::fsync(fd.get());
    }
  }
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Gives nullopt when there was no record or it has been dealt with, and an error when the files or
// the record could not be. The record goes last, so a kill at any earlier point lets the next call
// start over; the steps before it tolerate being repeated.
std::optional<Error> recoverInterruptedChange(const VHostStore& store) {
  const std::string path = intentPath(store);
  auto text = base::readFile(path);
  if (!text) {
    if (text.error().notExist()) return std::nullopt;
    return Error::make("E_INTERNAL", "读取中断改动记录失败: " + text.error().text);
  }
  auto record = parseRecord(*text);
  if (!record) {
    // Cut short before anything was touched.
    if (auto r = base::removeFile(path); !r)
      return Error::make("E_INTERNAL", "删除中断改动记录失败: " + r.error().text);
    return std::nullopt;
  }
  // What recovery writes carries the change's tag: a kill during recovery
  // leaves temporary files that the next recovery finds.
  base::setTempTag(record->tag);
  // Decided before any file is put back, since the answer depends on what is on disk now.
  const bool finishing = finishesInstead(store, *record);
  Status done;
  if (finishing) {
    done = finish(store, *record);
  } else {
    // Newest first, so a file noted after its new directory is handled before the directory is
    // removed. The loop stops at the first failure.
    for (auto it = record->entries.rbegin(); it != record->entries.rend() && done; ++it) done = putBack(store, *it);
  }
  if (!done) {
    // The record stays in place on this path, so a later call tries again.
    base::setTempTag("");
    recoveryLog().error("site 中断的改动未能恢复，业务入口已 fail-closed",
                        {{"verb", record->verb}, {"domain", record->domain}, {"err", done.error().text}});
    return Error::make("E_INTERNAL", "恢复中断的改动失败（" + path + "）: " + done.error().text);
  }
  removeTaggedTempFiles(store, *record);

  // As any undo: nginx is tested, and reloaded when the test passes (or
  // cannot run), the reload confirmed as any other (the files are back
  // already: what nginx refuses is told in the log, nothing more is undone).
  bool tested = false, reloaded = false;
  std::string applyNote;
  // With no entries no file was changed, and nginx need not be asked. A failed test or reload ends
  // up in the log and does not turn the recovery into an error.
  if (!record->entries.empty() && store.loadedSettings) {
    if (auto built = nginx::loadNginxRunner(store.env, *store.loadedSettings)) {
      nginx::ApplyPlan plan;
      plan.texts.testFailed = "恢复后 nginx 配置校验失败: ";
      plan.texts.reloadFailed = "恢复后 nginx 重载失败: ";
      auto applied = nginx::testAndReload(built->runner, plan);
      if (applied) {
        tested = applied->test.passed();
        reloaded = applied->reload.passed();
        applyNote = applied->reloadHint;
      } else {
        applyNote = applied.error().message;
      }
    }
  }
  base::setTempTag("");
  if (auto r = base::removeFile(path); !r) return Error::make("E_INTERNAL", "删除中断改动记录失败: " + r.error().text);

  std::string files;
  for (const Entry& e : record->entries) {
    if (!files.empty()) files += ",";
    files += e.path;
  }
  recoveryLog().warn(finishing ? "site 已完成被中断的删除" : "site 已撤销被中断的改动",
                     {{"verb", record->verb},
                      {"domain", record->domain},
                      {"files", files},
                      {"test_passed", boolText(tested)},
                      {"reloaded", boolText(reloaded)},
                      {"apply_note", applyNote}});
  return std::nullopt;
}

}  // namespace tarv::vhost
