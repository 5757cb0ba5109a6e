#pragma once

#include <string>

#include "core/fs/path.h"
#include "core/time/timestamp.h"

namespace kel {
namespace util {

// FileWatcher: notices that one file appeared, changed or vanished by polling
// its modification time; it starts no thread and registers nothing with the
// operating system. Owned (by shared pointer) by a service, which binds it with
// init() and polls it with loop_check() from its own periodic timer; one
// thread polls a watcher. Status failures other than a missing path throw
// FileSystemException and leave the held stamp unchanged.
class FileWatcher {
 public:
  enum ChangeType : int32_t {
    APPEARED = 2,
    MODIFIED = 1,
    UNCHANGED = 0,
    VANISHED = -1,
  };

  FileWatcher() = default;

  // 1 when bound; 0 for an empty path, a watcher already bound, or a missing
  // path when `must_exist` is set (the path is then stored all the same).
  int init(const std::string& path, bool must_exist);
  // The change since the last call, which it records; `previous` (may be
  // null) receives the stamp held before the call.
  ChangeType loop_check(Timestamp* previous);
  // The change loop_check() would report, recording nothing; `current` (not
  // null) receives the stamp it would hold afterwards.
  ChangeType check(Timestamp* current) const;
  // Replaces the held stamp, e.g. with a `previous` from loop_check() so that
  // the next poll reports the same change again.
  void restore(Timestamp stamp) { m_stamp = stamp; }

  const Path& filepath() const noexcept { return m_path; }

 private:
  // The held stamp when no file was seen (or it vanished).
  static constexpr uint64_t kNoStamp = static_cast<uint64_t>(-1);

  bool has_stamp() const noexcept { return m_stamp.total() != kNoStamp; }
  ChangeType classify(Timestamp* next) const;

  Path m_path;
  Timestamp m_stamp{kNoStamp};
};

}  // namespace util
}  // namespace kel
