// Confirming a reload: "nginx -s reload" only signals the master, which then
// reads the files again and either starts a new generation of worker
// processes (and tells the old ones to stop taking connections) or logs why
// not and keeps running the old configuration. A watch looks at the master
// just before the signal; after a reload command that passed it waits,
// bounded, until the master's children show the new generation in charge.
#pragma once

#include <chrono>
#include <string>

#include "nginx/master.h"

namespace tarv::nginx {

struct ReloadVerdict {
  enum class Kind {
    kConfirmed,     // new workers run and no worker of the old generation takes connections
    kKeptOld,       // the master logged why it kept its old configuration (log holds the lines)
    kNoNewWorkers,  // no new generation within the bound and no reason logged
    kUnseen,        // the plugin cannot see the master (why says what it could not see)
  };
  Kind kind = Kind::kUnseen;
  std::string log;
  std::string why;
};

class ReloadWatch {
 public:
  // Looks at the master (sight may be null: nothing can be seen; unseenWhy
  // then says why) and marks its error log. Call it just before the signal.
  ReloadWatch(const MasterSight* sight, std::string unseenWhy);

  const MasterLook& before() const { return before_; }
  // Waits up to bound after a reload command that passed.
  ReloadVerdict confirm(std::chrono::milliseconds bound) const;
  // Where nginx's own account is to be read ("" without a sight).
  std::string whereToLook() const { return sight_ ? sight_->whereToLook() : std::string(); }

 private:
  const MasterSight* sight_;
  std::string unseenWhy_;
  MasterLook before_;
  LogMark mark_;
};

// The lines of an error-log text that say a reload was refused ("[emerg]").
std::string emergLines(std::string_view log);

}  // namespace tarv::nginx
