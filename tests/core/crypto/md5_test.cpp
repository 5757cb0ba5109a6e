/*
 * Checks the MD5 class against fixed reference digests and against the system `md5sum` tool for
 * data written to temporary files. TempFile and random_bytes produce deterministic input for each
 * length. md5sum_of then gives the external digest that MD5 must equal. The tests also cover
 * feeding data in pieces with init, reading the digest more than once, reset, the raw digest bytes
 * and digest_file.
 */
#include "core/crypto/md5.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include "support/command.h"
#include "support/temp_root.h"

using kel::util::MD5;

namespace {

// A temporary file that removes itself.
class TempFile {
public:
    // Writes the content, checks the file is complete, then closes it. The path is kept only after
    // this so the destructor can unlink the file.
    explicit TempFile(const std::string& content) {
        std::string path;
        const int fd = kel_test::make_temp_file("kel_md5_", path);
        EXPECT_GE(fd, 0);
        size_t done = 0;
        // write may accept fewer bytes than asked, so the loop resumes at `done`. It stops on an
        // error or a zero-byte write, and the EXPECT_EQ below then reports the short file.
        while (done < content.size()) {
            const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        EXPECT_EQ(content.size(), done);
        ::close(fd);
        m_path = path;
    }
    ~TempFile() { ::unlink(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The first field of `md5sum <file>`; a missing or failing peer fails the test.
std::string md5sum_of(const std::string& path) {
    // The 16-byte digest prints as 32 hex characters, so the first 32 characters of the output are
    // the digest alone.
    return kel_test::command_output("md5sum " + path).substr(0, 32);
}

// The same seed always gives the same bytes, so a failing length can be reproduced. Each char
// takes the low 8 bits of one 32-bit engine output.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(engine() & 0xff);
    return out;
}

}  // namespace

TEST(Md5, KnownDigests) {
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", MD5("").to_string());
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", MD5("abc").to_string());
    EXPECT_EQ("9e107d9d372bb6826bd81d3542a419d6",
              MD5("The quick brown fox jumps over the lazy dog").to_string());
}

TEST(Md5, MatchesMd5sumAcrossBlockBoundaries) {
    // MD5 pads each message with one marker byte and an 8-byte length. 55 bytes still fits in one
    // 64-byte block, but 56 and 57 need a second block. The other lengths sit at or next to later
    // multiples of 64.
    for (size_t length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4099}) {
        const std::string data = random_bytes(length, static_cast<unsigned>(length));
        TempFile file(data);
        EXPECT_EQ(md5sum_of(file.path()), MD5(data.data(), data.size()).to_string())
            << "length " << length;
    }
}

TEST(Md5, DigestCanBeReadRepeatedlyAndMoreAdded) {
    for (size_t length : {10, 56, 60, 64}) {
        const std::string data = random_bytes(length, 9);
        MD5 md5;
        // init adds bytes to the running state rather than starting over, which the "tail" step
        // and the split "a" + "bc" case below rely on.
        md5.init(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        const std::string first = md5.to_string();
        EXPECT_EQ(first, md5.to_string()) << length;
        EXPECT_EQ(MD5(data).to_string(), first);

        // Adding after a digest continues the same computation.
        md5.init(reinterpret_cast<const unsigned char*>("tail"), 4);
        EXPECT_EQ(MD5(data + "tail").to_string(), md5.to_string()) << length;
    }
    MD5 split;
    split.init(reinterpret_cast<const unsigned char*>("a"), 1);
    split.init(reinterpret_cast<const unsigned char*>("bc"), 2);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", split.to_string());
    // After reset the object digests as if nothing had been added, matching MD5("") above.
    split.reset();
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", split.to_string());

    const unsigned char* digest = MD5("abc").get_digest();
    (void)digest;
    MD5 raw("abc");
    const unsigned char* bytes = raw.get_digest();
    // The raw digest is 16 bytes. The first and last bytes equal the first and last hex pairs,
    // "90" and "72", of the "abc" digest above.
    EXPECT_EQ(0x90, bytes[0]);
    EXPECT_EQ(0x72, bytes[15]);
}

TEST(Md5, DigestFileMatchesMd5sum) {
    // Larger than one read chunk of 1,024,000 bytes.
    const std::string data = random_bytes(2500000, 77);
    TempFile file(data);
    EXPECT_EQ(md5sum_of(file.path()), MD5().digest_file(file.path()));

    TempFile empty("");
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", MD5().digest_file(empty.path()));
    // A file that cannot be opened gives an empty string rather than a digest.
    EXPECT_EQ("", MD5().digest_file("/nonexistent/kel/file"));
}
