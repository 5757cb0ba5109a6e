#pragma once

// Where tests make their temporary files and folders: $TMPDIR when it is
// set, else /tmp. A folder that a test world keeps for the whole process
// (a static that is never destroyed) is removed when the process ends, and
// by a test's own process (support/own_process.h) before it ends.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace kel_test {

inline std::string temp_root() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string("/tmp");
}

// A fresh folder temp_root()/<prefix>XXXXXX; empty when none could be made.
inline std::string make_temp_dir(const std::string& prefix) {
    std::string pattern = temp_root() + "/" + prefix + "XXXXXX";
    return ::mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
}

// A fresh file temp_root()/<prefix>XXXXXX, open for writing: its descriptor
// (-1 when none could be made); `path` receives its name.
inline int make_temp_file(const std::string& prefix, std::string& path) {
    path = temp_root() + "/" + prefix + "XXXXXX";
    return ::mkstemp(&path[0]);
}

// The folders still to be removed at the process's end. Any thread.
class TempFolders {
public:
    static TempFolders& instance() {
        // Never destroyed: the removal at exit runs after the statics go.
        static TempFolders* folders = new TempFolders();
        return *folders;
    }

    void add(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_exit_registered) {
            m_exit_registered = true;
            std::atexit([] { TempFolders::instance().remove_all(); });
        }
        m_paths.insert(path);
    }
    void forget(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paths.erase(path);
    }
    // Removes every folder still listed, with all it holds.
    void remove_all() {
        std::set<std::string> paths;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            paths.swap(m_paths);
        }
        for (const std::string& path : paths) {
            remove_tree(path);
        }
    }

    // Removes `path` with all it holds (no shell: a server of this process
    // may ignore SIGCHLD, under which system() cannot wait).
    static void remove_tree(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            ::unlink(path.c_str());
            return;
        }
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    remove_tree(path + "/" + name);
                }
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    }

private:
    std::mutex m_mutex;
    std::set<std::string> m_paths;
    bool m_exit_registered = false;
};

}  // namespace kel_test
