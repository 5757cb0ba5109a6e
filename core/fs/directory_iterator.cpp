#include "core/fs/directory_iterator.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "core/exception/stack_trace.h"
#include "core/fs/file_system_exception.h"
#include "core/fs/walk_support.h"

namespace kel {
namespace util {

// The iteration state behind a DirectoryIterator.
class DirectoryIterator::Impl {
 public:
  explicit Impl(const Path& path) : m_path(path) {}
  virtual ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The next entry; empty when there is none.
  virtual Path next() = 0;

 protected:
  Path m_path;
  Path m_current;
};

// The reading of one directory through one open handle, closed exactly once
// when the state is destroyed.
class DirectoryIterator::SimpleImpl : public DirectoryIterator::Impl {
 public:
  explicit SimpleImpl(const Path& path) : Impl(path), m_directory(::opendir(path.c_str())), m_end(false) {
    if (m_directory == nullptr) KEL_FS_THROW(FileSystemException("Cannot open a directory!").attach(m_path));
  }

  ~SimpleImpl() override {
    if (m_directory != nullptr && ::closedir(m_directory) != 0) {
      FileSystemException error("Cannot close the directory descriptor!");
      error.attach(m_path);
      fatal(SourceLocation(__FILE__, __LINE__), StackTrace(), error);
    }
  }

  Path next() override {
    if (m_end) return m_current;
    for (;;) {
      const struct dirent* entry = ::readdir(m_directory);
      if (entry == nullptr) {
        m_end = true;
        m_current = Path();
        return m_current;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      m_current = m_path;
      m_current.append(Path(name));
      return m_current;
    }
  }

  const Path& current() const noexcept { return m_current; }
  const Path& path() const noexcept { return m_path; }

 private:
  DIR* m_directory;
  bool m_end;
};

// The reading of a tree: the directory being read now, and a stack of the
// directories above it, each suspended at the sub-directory being read.
class DirectoryIterator::RecurseImpl : public DirectoryIterator::Impl {
 public:
  explicit RecurseImpl(const Path& path)
      : Impl(path), m_member(new SimpleImpl(path)), m_ids{Internals::directory_id(path)} {}

  Path next() override {
    for (;;) {
      Path entry = m_member->next();
      if (entry.empty()) {
        if (m_stack.empty()) return entry;
        // The sub-directory is finished: resume its parent, which stands at it.
        m_member = std::move(m_stack.back());
        m_stack.pop_back();
        m_ids.pop_back();
        return m_member->current();
      }
      const PathKind own = entry.type();
      if (Internals::resolved_kind(entry, own) != PathKind::DIRECTORY) return entry;
      // A directory already on the path (a link back to an ancestor) is
      // returned as an entry but not entered again.
      const Internals::DirectoryId id = Internals::directory_id(entry);
      if (Internals::is_on_path(m_ids, id)) return entry;
      std::unique_ptr<SimpleImpl> child(new SimpleImpl(entry));
      m_stack.push_back(std::move(m_member));
      m_member = std::move(child);
      m_ids.push_back(id);
    }
  }

 private:
  std::unique_ptr<SimpleImpl> m_member;
  std::deque<std::unique_ptr<SimpleImpl>> m_stack;
  // Identities of the directories from the root down to m_member.
  std::vector<Internals::DirectoryId> m_ids;
};

DirectoryIterator::DirectoryIterator() noexcept = default;

DirectoryIterator::DirectoryIterator(const Path& current) : m_current(current) {}

DirectoryIterator::DirectoryIterator(const Path& path, bool recursive) {
  if (recursive) {
    m_pimpl.reset(new RecurseImpl(path));
  } else {
    m_pimpl.reset(new SimpleImpl(path));
  }
  m_current = m_pimpl->next();
}

DirectoryIterator::DirectoryIterator(DirectoryIterator& other) noexcept
    : m_pimpl(std::move(other.m_pimpl)), m_current(other.m_current) {}

DirectoryIterator& DirectoryIterator::operator=(DirectoryIterator& other) noexcept {
  if (this != &other) {
    m_pimpl = std::move(other.m_pimpl);
    m_current = other.m_current;
  }
  return *this;
}

DirectoryIterator::DirectoryIterator(DirectoryIterator&& other) noexcept
    : m_pimpl(std::move(other.m_pimpl)), m_current(std::move(other.m_current)) {
  other.m_current = Path();
}

DirectoryIterator& DirectoryIterator::operator=(DirectoryIterator&& other) noexcept {
  if (this != &other) {
    m_pimpl = std::move(other.m_pimpl);
    m_current = std::move(other.m_current);
    other.m_current = Path();
  }
  return *this;
}

DirectoryIterator::~DirectoryIterator() = default;

DirectoryIterator& DirectoryIterator::operator++() {
  if (m_pimpl) m_current = m_pimpl->next();
  return *this;
}

DirectoryIterator DirectoryIterator::operator++(int) {
  DirectoryIterator previous(m_current);
  ++*this;
  return previous;
}

void DirectoryIterator::swap(DirectoryIterator& other) noexcept {
  m_pimpl.swap(other.m_pimpl);
  m_current.swap(other.m_current);
}

}  // namespace util
}  // namespace kel
