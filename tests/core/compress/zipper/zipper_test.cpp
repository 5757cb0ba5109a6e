/*
 * Tests kel::util::Zipper, which writes zip archives to a file, a byte vector or a stream, by
 * reading its output back with the unzip, zipinfo and 7z command-line tools run through the shell.
 * It also tests the file helpers of zipper_tools. Each archive is built inside a scope or ended
 * with close(), because the tests expect it to be complete only after closing. open() resumes
 * adding to the same target, and a target that already holds an archive is extended. With a
 * non-empty password every entry is AES-256 encrypted, and every archive carries the comment
 * monitor.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "core/compress/zipper/zipper.h"
#include "core/compress/zipper/zipper_tools.h"
#include "support/command.h"
#include "support/scratch.h"

using kel::util::Zipper;

namespace {

// Runs a shell command, its standard error joined to its output.
kel_test::CommandResult run(const std::string& command) {
    // Unlike peer, this returns the exit status for the caller to check, for commands that are
    // expected to fail, such as 7z with a wrong password.
    return kel_test::run_command(command + " 2>&1");
}

// Output of a peer that must succeed (a missing peer fails the test).
std::string peer(const std::string& command) {
    return kel_test::command_output(command + " 2>&1");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const std::string& path, const std::string& data) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // any later call reads it.
    std::ofstream(path, std::ios::binary) << data;
}

// Text that deflates well mixed with bytes that do not.
std::string sample(size_t length, unsigned seed) {
    std::mt19937 gen(seed);
    std::string text;
    text.reserve(length);
    while (text.size() < length) {
        // About one step in four adds one byte from the generator and the rest add a repeated
        // phrase; the same seed always gives the same text.
        if (gen() % 4 == 0) {
            text += static_cast<char>(gen() & 0xff);
        } else {
            text += "monitor log line ";
        }
    }
    text.resize(length);
    return text;
}

// The entry names of an archive, one per line, as zipinfo stores them.
std::vector<std::string> entries(const std::string& archive) {
    // zipinfo -1 prints bare entry names; the path is single-quoted for the shell so that a path
    // with spaces stays one argument.
    std::istringstream lines(peer("zipinfo -1 '" + archive + "'"));
    std::vector<std::string> names;
    std::string line;
    while (std::getline(lines, line)) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
}

class ZipperTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return m_scratch.path(name); }

    kel_test::Scratch m_scratch;
};

// A stream that reports a given size without holding the bytes.
class SizedBuffer : public std::streambuf {
public:
    // Only seeking is overridden: is_large_file measures by seeking, nothing is read, so a size
    // above 4 GiB needs no memory.
    explicit SizedBuffer(std::streamoff size) : m_size(size) {}

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        // A seek to the end with offset 0 reports m_size, which is how the size of the stream is
        // measured.
        m_pos = dir == std::ios_base::beg ? off : dir == std::ios_base::end ? m_size + off : m_pos + off;
        return m_pos;
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        m_pos = pos;
        return m_pos;
    }

private:
    std::streamoff m_size;
    std::streamoff m_pos = 0;
};

}  // namespace

TEST_F(ZipperTest, FileArchiveWithCompressionLevelsAndComment) {
    const std::string content = sample(100000, 1);
    write_file(path("best.txt"), content);
    write_file(path("fast.txt"), content);
    write_file(path("plain.txt"), content);
    const std::string archive = path("out.zip");
    {
        // The empty password gives an unencrypted archive; leaving the scope closes the zipper, so
        // the tools below see the finished file.
        Zipper zipper(archive, "");
        EXPECT_TRUE(zipper.is_open());
        EXPECT_TRUE(zipper.add(path("best.txt"), Zipper::Better));
        EXPECT_TRUE(zipper.add(path("fast.txt"), Zipper::Faster));
        EXPECT_TRUE(zipper.add(path("plain.txt"), Zipper::Store));
    }
    const std::string listing = peer("unzip -l '" + archive + "'");
    for (const char* name : {"best.txt", "fast.txt", "plain.txt"}) {
        EXPECT_NE(listing.find(name), std::string::npos) << listing;
        EXPECT_EQ(peer("unzip -p '" + archive + "' " + name), content) << name;
    }
    // zipinfo names the method: deflated at maximum, super-fast, stored.
    const std::string info = peer("zipinfo '" + archive + "'");
    EXPECT_NE(info.find("defX"), std::string::npos) << info;
    EXPECT_NE(info.find("defS"), std::string::npos) << info;
    EXPECT_NE(info.find("stor"), std::string::npos) << info;
    // unzip -z prints its Archive: header and then the archive comment, which must be exactly
    // monitor.
    EXPECT_EQ(peer("unzip -z '" + archive + "'"), "Archive:  " + archive + "\nmonitor\n");
    peer("7z t '" + archive + "'");
}

TEST_F(ZipperTest, SaveHierarchyKeepsThePathAsGiven) {
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    write_file(path("dir/a.txt"), "alpha");
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    // The relative name dir/a.txt resolves against the scratch folder; the adds use EXPECT, so
    // nothing returns before the working folder is restored.
    ASSERT_EQ(::chdir(m_scratch.dir().c_str()), 0);
    {
        Zipper zipper(path("out.zip"), "");
        // With SaveHierarchy the path is stored as given; without it only the file name is kept,
        // so the same file gives two entries.
        EXPECT_TRUE(zipper.add("dir/a.txt", Zipper::SaveHierarchy | Zipper::Better));
        EXPECT_TRUE(zipper.add("dir/a.txt", Zipper::Better));
    }
    ASSERT_EQ(::chdir(old_cwd), 0);
    EXPECT_EQ(entries(path("out.zip")), (std::vector<std::string>{"a.txt", "dir/a.txt"}));
}

TEST_F(ZipperTest, FolderAddsItsOwnFilesOnly) {
    ASSERT_EQ(::mkdir(path("logs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("logs/old").c_str(), 0755), 0);
    write_file(path("logs/a"), "first");
    write_file(path("logs/b"), "second");
    write_file(path("logs/old/c"), "nested");
    {
        Zipper zipper(path("out.zip"), "");
        // A folder path adds only the regular files directly inside it, named with the folder as
        // prefix; old and its file c are left out.
        EXPECT_TRUE(zipper.add(path("logs/"), Zipper::Better));
    }
    EXPECT_EQ(entries(path("out.zip")), (std::vector<std::string>{"logs/a", "logs/b"}));
    EXPECT_EQ(peer("unzip -p '" + path("out.zip") + "' logs/b"), "second");
}

TEST_F(ZipperTest, UnopenableFilesAreRefusedWithoutAnEntry) {
    // A name that does not exist, and a FIFO (which would block a reader).
    ASSERT_EQ(::mkdir(path("logs").c_str(), 0755), 0);
    write_file(path("logs/a"), "first");
    ASSERT_EQ(::mkfifo(path("logs/pipe").c_str(), 0644), 0);
    {
        Zipper zipper(path("out.zip"), "");
        EXPECT_FALSE(zipper.add(path("missing.txt"), Zipper::Better));
        EXPECT_FALSE(zipper.add(path("logs/pipe"), Zipper::Better));
        // The folder add returns false because its FIFO fails, yet its regular file a is still
        // added; the missing file and the FIFO add no entry.
        EXPECT_FALSE(zipper.add(path("logs"), Zipper::Better));
    }
    EXPECT_EQ(entries(path("out.zip")), (std::vector<std::string>{"logs/a"}));
    peer("7z t '" + path("out.zip") + "'");
}

TEST_F(ZipperTest, ExistingArchiveIsExtendedAndOtherFilesRefused) {
    write_file(path("one"), "1");
    write_file(path("two"), "2");
    {
        Zipper zipper(path("out.zip"), "");
        // The second Zipper on the same path appends to the archive, so the first entry survives.
        zipper.add(path("one"), Zipper::Better);
    }
    {
        Zipper zipper(path("out.zip"), "");
        zipper.add(path("two"), Zipper::Better);
    }
    EXPECT_EQ(entries(path("out.zip")), (std::vector<std::string>{"one", "two"}));

    write_file(path("not.zip"), "this is no archive");
    // A file that exists but is no zip archive makes the constructor throw rather than overwrite
    // it; a missing parent folder gives the same message.
    try {
        Zipper zipper(path("not.zip"), "");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error creating zip in file!");
    }
    try {
        Zipper zipper(path("no/such/dir/out.zip"), "");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error creating zip in file!");
    }
}

TEST_F(ZipperTest, PasswordArchivesAreWinZipAes) {
    const std::string big = sample(300000, 2);
    write_file(path("big.log"), big);
    write_file(path("small.txt"), "tiny");
    write_file(path("empty.txt"), "");
    const std::string archive = path("secret.zip");
    {
        Zipper zipper(archive, "s3cret pass");
        EXPECT_TRUE(zipper.add(path("big.log"), Zipper::Better));
        EXPECT_TRUE(zipper.add(path("small.txt"), Zipper::Store));
        EXPECT_TRUE(zipper.add(path("empty.txt"), Zipper::Faster));
    }
    const std::string details = peer("7z l -slt '" + archive + "'");
    // The Store entry shows AES-256 Store, so encryption also covers stored entries.
    EXPECT_NE(details.find("Method = AES-256 Deflate"), std::string::npos) << details;
    EXPECT_NE(details.find("Method = AES-256 Store"), std::string::npos) << details;
    // Every entry is encrypted.
    size_t encrypted = 0;
    // Each search starts one past the last hit, so every line is counted once; all three entries,
    // the empty file included, must be encrypted.
    for (size_t at = details.find("Encrypted = +"); at != std::string::npos; at = details.find("Encrypted = +", at + 1)) {
        ++encrypted;
    }
    EXPECT_EQ(encrypted, 3u) << details;
    EXPECT_NE(peer("7z t -p's3cret pass' '" + archive + "'").find("Everything is Ok"), std::string::npos);
    peer("7z x -y -p's3cret pass' -o'" + path("out") + "' '" + archive + "'");
    EXPECT_EQ(read_file(path("out/big.log")), big);
    EXPECT_EQ(read_file(path("out/small.txt")), "tiny");
    EXPECT_EQ(read_file(path("out/empty.txt")), "");
    // run is used instead of peer because this command must fail: a wrong password has to give a
    // nonzero exit.
    EXPECT_NE(run("7z t -p'wrong' '" + archive + "'").status, 0);
    EXPECT_EQ(peer("unzip -z '" + archive + "'"), "Archive:  " + archive + "\nmonitor\n");
    EXPECT_EQ(entries(archive), (std::vector<std::string>{"big.log", "empty.txt", "small.txt"}));

    // Without a password nothing is encrypted.
    {
        Zipper zipper(path("open.zip"), "");
        zipper.add(path("small.txt"), Zipper::Better);
    }
    EXPECT_EQ(peer("7z l -slt '" + path("open.zip") + "'").find("Encrypted = +"), std::string::npos);
}

TEST_F(ZipperTest, PasswordArchiveExtendedLater) {
    write_file(path("one"), sample(5000, 3));
    write_file(path("two"), sample(7000, 4));
    {
        // The second session opens the encrypted archive with the same password and appends; 7z
        // must then test and extract both entries with it.
        Zipper zipper(path("s.zip"), "pw");
        zipper.add(path("one"), Zipper::Better);
    }
    {
        Zipper zipper(path("s.zip"), "pw");
        zipper.add(path("two"), Zipper::Better);
    }
    peer("7z t -ppw '" + path("s.zip") + "'");
    peer("7z x -y -ppw -o'" + path("out") + "' '" + path("s.zip") + "'");
    EXPECT_EQ(read_file(path("out/one")), read_file(path("one")));
    EXPECT_EQ(read_file(path("out/two")), read_file(path("two")));
}

TEST_F(ZipperTest, StreamEntriesWithNameAndTime) {
    // tm_year counts from 1900 and tm_mon from 0, so these fields must come back as zipinfo -T's
    // yyyymmdd.hhmmss stamp; an even second passes the 2-second resolution of zip times unchanged.
    std::tm time{};
    time.tm_year = 123;  // 2023
    time.tm_mon = 4;     // May
    time.tm_mday = 6;
    time.tm_hour = 7;
    time.tm_min = 8;
    time.tm_sec = 10;
    {
        Zipper zipper(path("out.zip"), "");
        std::istringstream dated("dated entry");
        EXPECT_TRUE(zipper.add(dated, time, "dated.txt", Zipper::Better));
        std::istringstream unnamed("no name");
        // An empty entry name is refused and adds nothing.
        EXPECT_FALSE(zipper.add(unnamed, "", Zipper::Better));
        std::istringstream plain("plain entry");
        EXPECT_TRUE(zipper.add(plain, "dir/plain.txt", Zipper::Store));
    }
    EXPECT_EQ(entries(path("out.zip")), (std::vector<std::string>{"dated.txt", "dir/plain.txt"}));
    const std::string info = peer("zipinfo -T '" + path("out.zip") + "' dated.txt");
    EXPECT_NE(info.find("20230506.070810"), std::string::npos) << info;
    EXPECT_EQ(peer("unzip -p '" + path("out.zip") + "' dir/plain.txt"), "plain entry");
}

TEST_F(ZipperTest, VectorTargetHoldsACompleteArchiveAndGrows) {
    std::vector<unsigned char> buffer;
    const std::string content = sample(20000, 5);
    {
        Zipper zipper(buffer, "");
        std::istringstream first(content);
        EXPECT_TRUE(zipper.add(first, "first", Zipper::Better));
        EXPECT_TRUE(buffer.empty());  // the archive arrives on close
    }
    ASSERT_FALSE(buffer.empty());
    write_file(path("one.zip"), std::string(buffer.begin(), buffer.end()));
    EXPECT_EQ(entries(path("one.zip")), (std::vector<std::string>{"first"}));

    // A second Zipper over the filled vector appends to the archive already in it, now with a
    // password; unzip -p below still reads first without one, so only the new entry is encrypted.
    Zipper zipper(buffer, "key");
    std::istringstream second("second entry");
    EXPECT_TRUE(zipper.add(second, "second", Zipper::Better));
    // After close the vector holds the whole archive, and adds fail until open is called.
    zipper.close();
    EXPECT_FALSE(zipper.is_open());
    std::istringstream late("late");
    EXPECT_FALSE(zipper.add(late, "late", Zipper::Better));
    write_file(path("two.zip"), std::string(buffer.begin(), buffer.end()));
    EXPECT_EQ(entries(path("two.zip")), (std::vector<std::string>{"first", "second"}));
    peer("7z t -pkey '" + path("two.zip") + "'");
    EXPECT_EQ(peer("unzip -p '" + path("two.zip") + "' first"), content);
    EXPECT_EQ(peer("unzip -z '" + path("two.zip") + "'"), "Archive:  " + path("two.zip") + "\nmonitor\n");

    // 100 bytes of 0x55 are no zip archive, so the memory constructor throws instead of replacing
    // them.
    std::vector<unsigned char> garbage(100, 0x55);
    try {
        Zipper refused(garbage, "");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error creating zip in memory!");
    }
}

TEST_F(ZipperTest, StreamTargetReceivesTheArchiveAndReopens) {
    std::stringstream stream;
    Zipper zipper(stream, "");
    std::istringstream first("one");
    EXPECT_TRUE(zipper.add(first, "one", Zipper::Better));
    // close writes the archive into the stringstream, so str() then holds one whole zip.
    zipper.close();
    write_file(path("one.zip"), stream.str());
    EXPECT_EQ(entries(path("one.zip")), (std::vector<std::string>{"one"}));

    // open continues the archive already in the stream, so the next close leaves both entries.
    zipper.open();
    std::istringstream second("two");
    EXPECT_TRUE(zipper.add(second, "two", Zipper::Better));
    zipper.close();
    write_file(path("two.zip"), stream.str());
    EXPECT_EQ(entries(path("two.zip")), (std::vector<std::string>{"one", "two"}));
    peer("7z t '" + path("two.zip") + "'");
}

TEST_F(ZipperTest, FileTargetReopens) {
    write_file(path("a"), "a");
    write_file(path("b"), "b");
    Zipper zipper(path("out.zip"), "");
    EXPECT_TRUE(zipper.add(path("a"), Zipper::Better));
    zipper.close();
    zipper.close();  // nothing more to do
    EXPECT_FALSE(zipper.add(path("b"), Zipper::Better));
    zipper.open();
    EXPECT_TRUE(zipper.add(path("b"), Zipper::Better));
    zipper.close();
    EXPECT_EQ(entries(path("out.zip")), (std::vector<std::string>{"a", "b"}));
}

// get_file_crc reads the stream in pieces the size of the buffer and sets crc to the CRC-32 of all
// of it; the start value 1 is not carried into the result, and pieces of 2 or 8192 bytes give the
// same value. An empty stream gives 0.
TEST(ZipperToolsTest, FileCrc) {
    struct Case {
        std::string data;
        size_t piece;
        unsigned long crc;
    };
    // 0xCBF43926 is the standard CRC-32 check value of the digits 1 to 9.
    const Case cases[] = {
        {"", 8, 0x00000000UL},
        {"123456789", 8192, 0xCBF43926UL},
        {"123456789", 2, 0xCBF43926UL},
        {"The quick brown fox jumps over the lazy dog", 5, 0x414FA339UL},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.data);
        std::vector<char> buffer(c.piece);
        unsigned long crc = 1;
        kel::util::get_file_crc(in, buffer, crc);
        EXPECT_EQ(crc, c.crc) << c.data;
        // The stream is rewound and readable again.
        std::string again;
        std::getline(in, again);
        EXPECT_EQ(again, c.data.substr(0, c.data.find('\n')));
    }
}

// The boundary is exact: 0xfffffffe bytes is not large, 0xffffffff is, and the stream is left at
// position 0 afterwards.
TEST(ZipperToolsTest, LargeFileStartsAt0xffffffff) {
    struct Case {
        std::streamoff size;
        bool large;
    };
    for (const Case& c : {Case{0, false}, Case{0xfffffffeLL, false}, Case{0xffffffffLL, true},
                          Case{0x100000000LL, true}}) {
        SizedBuffer buffer(c.size);
        std::istream in(&buffer);
        EXPECT_EQ(kel::util::is_large_file(in), c.large) << c.size;
        EXPECT_EQ(static_cast<std::streamoff>(in.tellg()), 0);
    }
}

TEST_F(ZipperTest, ToolsAnswerWithoutThrowing) {
    using namespace kel::util;
    write_file(path("f.txt"), "x");
    // check_file_xists is true only for an existing file; a folder gives false.
    EXPECT_TRUE(check_file_xists(path("f.txt")));
    EXPECT_FALSE(check_file_xists(path("missing")));
    EXPECT_FALSE(check_file_xists(m_scratch.dir()));

    // makedir creates a single level, so a missing parent makes it fail.
    EXPECT_TRUE(makedir(path("made")));
    EXPECT_TRUE(is_directory(path("made")));
    EXPECT_FALSE(makedir(path("no/such/parent")));
    EXPECT_FALSE(is_directory(path("f.txt")));
    EXPECT_FALSE(is_directory(path("missing")));

    write_file(path("made/inner"), "y");
    // remove_folder deletes the folder with its contents, and on a missing folder it returns
    // without throwing.
    remove_folder(path("made"));
    EXPECT_FALSE(is_directory(path("made")));
    remove_folder(path("missing"));  // swallowed

    EXPECT_EQ(parent_directory(path("f.txt")), m_scratch.dir());
    EXPECT_EQ(file_name_from_path(path("f.txt")), "f.txt");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(current_path(), cwd);

    ASSERT_EQ(::mkdir(path("list").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("list/sub").c_str(), 0755), 0);
    write_file(path("list/a"), "a");
    write_file(path("list/b"), "b");
    write_file(path("list/sub/c"), "c");
    // files_from_directory lists only regular files directly inside the folder, as paths with
    // symlinks resolved, which is why the expected names go through realpath; sub and its file c
    // are left out.
    std::vector<std::string> files = files_from_directory(path("list"));
    std::sort(files.begin(), files.end());
    const std::string real = [&] {
        char resolved[4096];
        return std::string(::realpath(path("list").c_str(), resolved));
    }();
    EXPECT_EQ(files, (std::vector<std::string>{real + "/a", real + "/b"}));
    // A missing folder gives an empty list rather than an exception.
    EXPECT_TRUE(files_from_directory(path("missing")).empty());
}
