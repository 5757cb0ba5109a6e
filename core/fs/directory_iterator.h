#pragma once

#include <cstddef>
#include <iterator>
#include <memory>

#include "core/fs/path.h"

namespace kel {
namespace util {

// DirectoryIterator: walks the entries of one directory, flat or recursively.
// Each step yields the directory path joined with the entry name ("." and ".."
// never appear). The recursive walk follows links to directories and returns a
// sub-directory's contents before the sub-directory itself; it does not enter a
// directory that is already on the path from the root to the current entry
// (same device and inode), so a link cycle cannot make it run forever.
// An iterator and its state belong to one thread at a time. Opening a
// directory throws FileSystemException "Cannot open a directory!".
class DirectoryIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Path;
  using difference_type = std::ptrdiff_t;
  using pointer = const Path*;
  using reference = const Path&;

  class Impl;
  class SimpleImpl;
  class RecurseImpl;

  // The end iterator.
  DirectoryIterator() noexcept;
  // A stateless iterator standing at `current`; it cannot advance.
  explicit DirectoryIterator(const Path& current);
  // Opens `path` and reads its first entry.
  DirectoryIterator(const Path& path, bool recursive);
  // Take over the state of `other`, which keeps its entry but can no longer
  // advance.
  DirectoryIterator(DirectoryIterator& other) noexcept;
  DirectoryIterator& operator=(DirectoryIterator& other) noexcept;
  // Take over the state and the entry; `other` becomes an end iterator.
  DirectoryIterator(DirectoryIterator&& other) noexcept;
  DirectoryIterator& operator=(DirectoryIterator&& other) noexcept;
  ~DirectoryIterator();

  DirectoryIterator& operator++();
  DirectoryIterator operator++(int);

  const Path& operator*() const noexcept { return m_current; }
  const Path* operator->() const noexcept { return &m_current; }

  // Equal when the current entries are equal; the state plays no part.
  friend bool operator==(const DirectoryIterator& a, const DirectoryIterator& b) noexcept {
    return a.m_current == b.m_current;
  }
  friend bool operator!=(const DirectoryIterator& a, const DirectoryIterator& b) noexcept {
    return !(a == b);
  }

  void swap(DirectoryIterator& other) noexcept;

 private:
  std::unique_ptr<Impl> m_pimpl;
  Path m_current;
};

inline void swap(DirectoryIterator& a, DirectoryIterator& b) noexcept { a.swap(b); }

}  // namespace util
}  // namespace kel
