/*
 * Polls one path's times against a held stamp: classify() works out the change and the next stamp
 * without side effects, check() returns that read-only, and loop_check() also stores it.
 */
#include "core/fs/file_watcher.h"

namespace kel {
namespace util {

int FileWatcher::init(const std::string& path, bool must_exist) {
  if (path.empty() || !m_path.empty()) return 0;
  m_path = Path(path);
  if (m_path.type() == PathKind::NONE) {
    if (must_exist) return 0;
    m_stamp = Timestamp(kNoStamp);
    return 1;
  }
  // Before any restore() no stamp is held, so binding starts from the file's creation time.
  m_stamp = has_stamp() ? Timestamp(m_path.modified()) : Timestamp(m_path.created());
  return 1;
}

FileWatcher::ChangeType FileWatcher::classify(Timestamp* next) const {
  if (m_path.type() == PathKind::NONE) {
    *next = Timestamp(kNoStamp);
    return has_stamp() ? VANISHED : UNCHANGED;
  }
  if (!has_stamp()) {
    *next = m_path.created();
    return APPEARED;
  }
  *next = m_path.modified();
  return *next != m_stamp ? MODIFIED : UNCHANGED;
}

FileWatcher::ChangeType FileWatcher::loop_check(Timestamp* previous) {
  Timestamp next;
  const ChangeType change = classify(&next);
  // classify() runs first, so a status failure throws before the held stamp changes.
  if (previous != nullptr) *previous = m_stamp;
  if (change != UNCHANGED) m_stamp = next;
  return change;
}

FileWatcher::ChangeType FileWatcher::check(Timestamp* current) const { return classify(current); }

}  // namespace util
}  // namespace kel
