/*
 * Checks the text a FileSystemException builds from its message, attached paths, system error and
 * source location, one labelled line each with a final newline. When no error number is given it
 * is taken from the last system error. The text is built on first use and then kept, so later
 * attach calls do not change it. Copies carry the same paths and text, and the throw macro records
 * the calling file as the location.
 */
#include "core/fs/file_system_exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/fs/path.h"

using kel::util::FileSystemException;
using kel::util::Path;
using kel::util::SourceLocation;
using kel::util::SystemError;

namespace {

// getline yields no trailing empty piece for text that ends in a newline, so the count below is
// exactly five.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(FileSystemException, OnePathWithLocation) {
  FileSystemException e("Cannot open a directory!", ENOENT);
  e.attach(Path("/x/y"));
  e.attach(SourceLocation("dir.cpp", 12));
  const std::vector<std::string> lines = lines_of(e.what());
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("File system exception: Cannot open a directory!", lines[0]);
  EXPECT_EQ("File system path: /x/y", lines[1]);
  EXPECT_EQ("System error: 2", lines[2]);
  EXPECT_EQ("System message: " + SystemError::description(ENOENT), lines[3]);
  EXPECT_EQ("Source location: dir.cpp:12", lines[4]);
  EXPECT_EQ('\n', std::string(e.what()).back());
  EXPECT_EQ("Cannot open a directory!", e.message());
  EXPECT_EQ("/x/y", e.path().string());
}

TEST(FileSystemException, TwoPathsWithoutLocation) {
  FileSystemException e("Cannot rename the path!", EXDEV);
  // With two paths the single path stays empty, and the text labels them as source and
  // destination.
  e.attach(Path("a"), Path("b"));
  EXPECT_EQ("File system exception: Cannot rename the path!\n"
            "File system source path: a\n"
            "File system destination path: b\n"
            "System error: " + std::to_string(EXDEV) + "\n"
            "System message: " + SystemError::description(EXDEV) + "\n",
            e.string());
  EXPECT_TRUE(e.path().empty());
  EXPECT_EQ("a", e.source().string());
  EXPECT_EQ("b", e.destination().string());
}

TEST(FileSystemException, ErrorZeroAndCachedText) {
  // Clearing first makes the one-argument constructor pick up 0, not an error left by an earlier
  // call.
  SystemError::clear_last();
  FileSystemException e("Cannot seek the file!");
  EXPECT_EQ(0, e.system_error());
  const std::string first = e.string();
  EXPECT_NE(std::string::npos, first.find("System error: 0\n"));
  EXPECT_NE(std::string::npos, first.find("System message: " + SystemError::description(0) + "\n"));
  // string() has already built the text, so this attach shows up neither in string() nor in
  // what().
  e.attach(Path("/changed"));
  EXPECT_EQ(first, e.string());
  EXPECT_STREQ(first.c_str(), e.what());
}

TEST(FileSystemException, TakesLastErrorAndCopies) {
  SystemError::set_last(EACCES);
  FileSystemException e("Cannot create directory!");
  EXPECT_EQ(EACCES, e.system_error());
  e.attach(Path("p"));
  const FileSystemException copy(e);
  EXPECT_EQ("p", copy.path().string());
  EXPECT_EQ(e.string(), copy.string());
}

TEST(FileSystemException, ThrowMacroAttachesLocation) {
  try {
    // errno is set just before the throw so the constructor records ENOTDIR; the handler catches
    // the base SystemException type.
    errno = ENOTDIR;
    KEL_FS_THROW(FileSystemException("Cannot unlink the path file!").attach(Path("q")));
  } catch (const kel::util::SystemException& e) {
    EXPECT_EQ(ENOTDIR, e.system_error());
    EXPECT_STREQ(__FILE__, e.location().filename());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("File system path: q\n"));
    return;
  }
  FAIL() << "no exception";
}

}  // namespace
