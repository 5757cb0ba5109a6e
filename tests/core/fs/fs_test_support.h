#pragma once

// Shared helpers of the file-system tests: a private temporary directory per
// test, shell commands whose output is the reference (stat, find, diff, ...),
// and a guard that restores the current directory.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/temp_root.h"

namespace kel_fs_test {

// Single-quotes `text` for the shell.
inline std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

using kel_test::CommandResult;

// Runs `command` under /bin/sh and returns its exit status and standard output.
inline CommandResult run(const std::string& command) { return kel_test::run_command(command); }

// Output of a command that must succeed, without the final newline.
inline std::string output_of(const std::string& command) {
  std::string out = kel_test::command_output(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Lines of a command's output, sorted.
inline std::vector<std::string> sorted_lines(const std::string& command) {
  std::vector<std::string> lines;
  std::istringstream in(output_of(command));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

template <typename T>
std::vector<std::string> sorted_texts(const std::vector<T>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.string());
  std::sort(texts.begin(), texts.end());
  return texts;
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fresh directory in the temporary folder for each test, removed with
// rm -rf afterwards (independently of the code under test).
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = kel_test::make_temp_dir("kel_fs_test_");
    ASSERT_FALSE(m_root.empty());
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
    m_cwd = cwd;
  }

  void TearDown() override {
    if (::chdir(m_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << m_cwd;
    if (!m_root.empty()) {
      run("chmod -R u+rwx " + quote(m_root) + " 2>/dev/null; rm -rf " + quote(m_root));
    }
  }

  // The path of `relative` inside the test's directory.
  std::string at(const std::string& relative) const { return m_root + "/" + relative; }

  void make_dir(const std::string& relative) const { ASSERT_EQ(0, ::mkdir(at(relative).c_str(), 0755)); }
  void make_file(const std::string& relative, const std::string& text = "") const { write_text(at(relative), text); }
  void make_link(const std::string& target, const std::string& relative) const {
    ASSERT_EQ(0, ::symlink(target.c_str(), at(relative).c_str()));
  }

  std::string m_root;
  std::string m_cwd;
};

}  // namespace kel_fs_test
