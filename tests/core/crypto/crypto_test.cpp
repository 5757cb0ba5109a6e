#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/log/log.h"
#include "support/scratch.h"

using kel::util::Crypto;

namespace {

using Scratch = kel_test::Scratch;

std::string hex(const std::string& bytes) { return Crypto::to_hex_string(bytes); }

std::string bytes(size_t length, unsigned seed) {
    std::string out(length, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return out;
}

// Captures the lines of the process logger while it lives.
class LogCapture : public kel::util::logger {
public:
    LogCapture() : m_previous(kel::util::unified_out::instance()->get()) {}
    void log(LogLevelType level, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(level, text);
    }
    std::vector<std::pair<int, std::string>> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::shared_ptr<kel::util::logger> previous() const { return m_previous; }

private:
    std::shared_ptr<kel::util::logger> m_previous;
    std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_lines;
};

class CapturedLog {
public:
    CapturedLog() : m_capture(std::make_shared<LogCapture>()) {
        kel::util::unified_out::instance()->set(m_capture);
    }
    ~CapturedLog() { kel::util::unified_out::instance()->set(m_capture->previous()); }
    std::vector<std::pair<int, std::string>> lines() { return m_capture->lines(); }

private:
    std::shared_ptr<LogCapture> m_capture;
};

}  // namespace

// ---- digests ------------------------------------------------------------------

TEST(CryptoDigest, MatchesOpensslDgst) {
    Scratch scratch;
    struct Algo {
        const char* name;
        std::string (*fn)(const std::string&, uint64_t);
        size_t size;
    };
    const Algo algos[] = {{"md5", &Crypto::md5, 16},
                          {"sha1", &Crypto::sha1, 20},
                          {"sha256", &Crypto::sha256, 32},
                          {"sha512", &Crypto::sha512, 64}};
    for (const auto& algo : algos) {
        for (const std::string& data : {std::string(), std::string("abc"), bytes(1000, 9)}) {
            SCOPED_TRACE(std::string(algo.name) + " of " + std::to_string(data.size()));
            const std::string digest = algo.fn(data, 1);
            ASSERT_EQ(digest.size(), algo.size);
            // "openssl dgst -r" prints "<hex> *stdin".
            const std::string out = scratch.run(std::string("openssl dgst -r -") + algo.name, data);
            EXPECT_EQ(hex(digest), out.substr(0, out.find(' ')));

            EXPECT_EQ(algo.fn(data, 0), digest);  // a count of 0 counts as 1
            const std::string twice = scratch.run(
                std::string("openssl dgst -r -") + algo.name, digest);
            EXPECT_EQ(hex(algo.fn(data, 2)), twice.substr(0, twice.find(' ')));
            EXPECT_EQ(algo.fn(data, 3), algo.fn(algo.fn(data, 2), 1));
        }
    }
}

TEST(CryptoDigest, HexText) {
    EXPECT_EQ(Crypto::to_hex_string(""), "");
    EXPECT_EQ(Crypto::to_hex_string(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(hex(Crypto::md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptoPbkdf2, MatchesPythonHashlib) {
    Scratch scratch;
    struct Case {
        std::string password;
        std::string salt;
        int iterations;
        int length;
    };
    const Case cases[] = {{"password", "salt", 1, 20},
                          {"password", "salt", 4096, 32},
                          {"pass\x01word", std::string("sa\0lt", 5), 1000, 50},
                          {"", "", 2, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iterations);
        const std::string script =
            "import hashlib,sys; pw=bytes.fromhex(sys.argv[1]); salt=bytes.fromhex(sys.argv[2]); "
            "sys.stdout.write(hashlib.pbkdf2_hmac('sha1', pw, salt, int(sys.argv[3]), "
            "int(sys.argv[4])).hex())";
        const std::string expected =
            scratch.run(std::string(KEL_PEER_PYTHON) + " -c \"" + script + "\" '" + hex(c.password) +
                        "' '" + hex(c.salt) + "' " + std::to_string(c.iterations) + " " +
                        std::to_string(c.length));
        const std::string key = Crypto::pbkdf2(c.password, c.salt, c.iterations, c.length);
        EXPECT_EQ(key.size(), static_cast<size_t>(c.length));
        EXPECT_EQ(hex(key), expected);
    }
}

TEST(CryptoPbkdf2, FailureGivesEmptyKey) {
    EXPECT_EQ(Crypto::pbkdf2("password", "salt", 0, 20), "");
    EXPECT_EQ(Crypto::pbkdf2("password", "salt", -5, 20), "");
    EXPECT_EQ(Crypto::pbkdf2("password", "salt", 10, 0), "");
    EXPECT_EQ(Crypto::pbkdf2("password", "salt", 10, -1), "");
}

// ---- DES ----------------------------------------------------------------------

namespace {

// The openssl cipher and hex key that equal our DES under `key`.
std::pair<std::string, std::string> openssl_des(const std::string& key, bool cbc) {
    if (cbc || key.size() <= 8) {
        std::string k1 = key.substr(0, 8);
        k1.resize(8, '\0');
        return {cbc ? "-des-cbc" : "-des-ecb", hex(k1)};
    }
    if (key.size() <= 16) {
        std::string k = key;
        k.resize(16, '\0');
        return {"-des-ede", hex(k)};
    }
    std::string k = key.substr(0, 24);
    k.resize(24, '\0');
    return {"-des-ede3", hex(k)};
}

std::string openssl_enc(const Scratch& scratch, const std::string& cipher, const std::string& key,
                        const std::string& iv, const std::string& data, bool decrypt = false) {
    std::string cmd = "openssl enc " + cipher + " -nopad -K " + key +
                      " -provider legacy -provider default";
    if (!iv.empty()) {
        cmd += " -iv " + iv;
    }
    if (decrypt) {
        cmd += " -d";
    }
    return scratch.run(cmd, data);
}

// Our padding rules, applied by hand for the peer.
std::string des_padded(const std::string& data, int padding) {
    const size_t rest = data.size() % 8;
    if (rest == 0) {
        return data + std::string(8, '\x08');
    }
    const char pad = padding == 0 ? '\0' : static_cast<char>(8 - rest);
    return data + std::string(8 - rest, pad);
}

}  // namespace

TEST(CryptoDes, EcbMatchesOpensslEnc) {
    Scratch scratch;
    const std::string keys[] = {"8bytekey", "short", "sixteen-byte-key", "twelve-bytes",
                                "a twenty-four byte key!!", "more than twenty-four bytes long"};
    const std::string inputs[] = {"x", "12345", "exactly8", "longer than one block, not aligned",
                                  bytes(64, 2)};
    for (const auto& key : keys) {
        const auto peer = openssl_des(key, false);
        for (const auto& data : inputs) {
            for (int padding : {0, 1, 2}) {
                SCOPED_TRACE("key " + key + " data " + std::to_string(data.size()) + " padding " +
                             std::to_string(padding));
                const std::string cipher = Crypto::des_encrypt(data, key, padding);
                EXPECT_EQ(cipher.size(), (data.size() / 8 + 1) * 8);
                const std::string padded = des_padded(data, padding);
                EXPECT_EQ(hex(cipher), hex(openssl_enc(scratch, peer.first, peer.second, "", padded)));
                EXPECT_EQ(Crypto::des_decrypt(cipher, key, padding, false), padded);
            }
        }
    }
}

TEST(CryptoDes, KeyMaterial) {
    const std::string data = "key material";
    // 12 bytes: k2 is bytes 9..12 and four zero bytes, k3 = k1.
    EXPECT_EQ(Crypto::des_encrypt(data, "twelve-bytes", 0),
              Crypto::des_encrypt(data, std::string("twelve-bytes\0\0\0\0twelve-b", 24), 0));
    // 16 bytes: two-key triple DES.
    EXPECT_EQ(Crypto::des_encrypt(data, "0123456789abcdef", 0),
              Crypto::des_encrypt(data, "0123456789abcdef01234567", 0));
    // Bytes after the 24th are ignored.
    EXPECT_EQ(Crypto::des_encrypt(data, "0123456789abcdefghijklmnXYZ", 0),
              Crypto::des_encrypt(data, "0123456789abcdefghijklmn", 0));
    // Short keys are zero-filled.
    EXPECT_EQ(Crypto::des_encrypt(data, "abc", 0),
              Crypto::des_encrypt(data, std::string("abc\0\0\0\0\0", 8), 0));
}

TEST(CryptoDes, CbcIsSingleDesUnderFirstKey) {
    Scratch scratch;
    const std::string iv = "initvect";
    for (const std::string key : {"8bytekey", "sixteen-byte-key"}) {
        for (const std::string data : {"abc", "sixteen bytes!!!", "odd length data!!"}) {
            SCOPED_TRACE(key + " / " + data);
            const std::string cipher = Crypto::des_encrypt_cbc(data, key, iv, 1);
            const auto peer = openssl_des(key, true);
            EXPECT_EQ(hex(cipher), hex(openssl_enc(scratch, peer.first, peer.second, hex(iv),
                                                   des_padded(data, 1))));
            EXPECT_EQ(Crypto::des_decrypt_cbc(cipher, key, iv, 1, true), data);
        }
    }
    // Only the first 8 bytes of the vector count.
    EXPECT_EQ(Crypto::des_encrypt_cbc("data", "8bytekey", "initvectEXTRA", 0),
              Crypto::des_encrypt_cbc("data", "8bytekey", "initvect", 0));
}

TEST(CryptoDes, PaddingAndStripRules) {
    const std::string key = "8bytekey";
    EXPECT_EQ(Crypto::des_encrypt("", key, 0), "");
    EXPECT_EQ(Crypto::des_decrypt("", key, 0, true), "");

    // 5 bytes in mode 1: one block ending in three bytes of value 3.
    const std::string five = Crypto::des_encrypt("12345", key, 1);
    EXPECT_EQ(five.size(), 8u);
    EXPECT_EQ(Crypto::des_decrypt(five, key, 1, false), std::string("12345\x03\x03\x03"));
    EXPECT_EQ(Crypto::des_decrypt(five, key, 2, true), "12345");

    // 8 bytes in mode 0: a second block of eight 0x08 bytes, kept by the zero strip.
    const std::string eight = Crypto::des_encrypt("exactly8", key, 0);
    EXPECT_EQ(eight.size(), 16u);
    EXPECT_EQ(eight.substr(8), Crypto::des_encrypt(std::string(8, '\x08'), key, 0).substr(0, 8));
    EXPECT_EQ(Crypto::des_decrypt(eight, key, 0, true), "exactly8" + std::string(8, '\x08'));
    EXPECT_EQ(Crypto::des_decrypt(eight, key, 1, true), "exactly8");

    // Mode 0 strips trailing zeros of the data too, but keeps the first byte.
    EXPECT_EQ(Crypto::des_decrypt(Crypto::des_encrypt(std::string("ab\0", 3), key, 0), key, 0, true),
              "ab");
    EXPECT_EQ(Crypto::des_decrypt(Crypto::des_encrypt(std::string(7, '\0'), key, 0), key, 0, true),
              std::string(1, '\0'));

    // Mode 1: a last byte outside 1..8 removes nothing.
    const std::string nine = Crypto::des_encrypt(std::string("1234567\x09", 8), key, 0).substr(0, 8);
    EXPECT_EQ(Crypto::des_decrypt(nine, key, 1, true), std::string("1234567\x09"));
}

// ---- AES ----------------------------------------------------------------------

TEST(CryptoAes, EcbMatchesOpensslEnc) {
    Scratch scratch;
    const std::string keys[] = {"0123456789abcdef", "0123456789abcdef01234567",
                                "0123456789abcdef0123456789abcdef"};
    for (const auto& key : keys) {
        for (const std::string& data : {std::string("x"), std::string(16, 'a'), bytes(20, 4),
                                       bytes(100, 5)}) {
            SCOPED_TRACE(std::to_string(key.size()) + " / " + std::to_string(data.size()));
            const std::string cipher = Crypto::aes_encrypt(key, data);
            std::string padded = data;
            padded.resize((data.size() + 15) / 16 * 16, '\0');
            ASSERT_EQ(cipher.size(), padded.size());
            const std::string name = "-aes-" + std::to_string(key.size() * 8) + "-ecb";
            EXPECT_EQ(hex(cipher), hex(openssl_enc(scratch, name, hex(key), "", padded)));
            EXPECT_EQ(Crypto::aes_decrypt(key, cipher), padded);
        }
    }
}

TEST(CryptoAes, EdgeCases) {
    const std::string key = "0123456789abcdef";
    EXPECT_EQ(Crypto::aes_encrypt("ten bytes!", "data"), "");
    EXPECT_EQ(Crypto::aes_decrypt("ten bytes!", std::string(16, 'x')), "");
    EXPECT_EQ(Crypto::aes_encrypt(key, ""), "");
    EXPECT_EQ(Crypto::aes_decrypt(key, ""), "");

    const std::string twenty = bytes(20, 1);
    const std::string cipher = Crypto::aes_encrypt(key, twenty);
    EXPECT_EQ(cipher.size(), 32u);
    EXPECT_EQ(Crypto::aes_decrypt(key, cipher), twenty + std::string(12, '\0'));
    // A trailing piece shorter than a block is ignored.
    EXPECT_EQ(Crypto::aes_decrypt(key, cipher + "tail"), twenty + std::string(12, '\0'));
}

TEST(CryptoAes, CbcRawBuffersMatchOpensslEnc) {
    Scratch scratch;
    const std::string key = "0123456789abcdef";
    const std::string iv = "fedcba9876543210";
    const std::string data = bytes(37, 8);
    std::string padded = data;
    padded.resize(48, '\0');

    std::vector<unsigned char> out(48);
    std::string vector = iv;
    ASSERT_EQ(Crypto::aes_encrypt_cbc(reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size(), reinterpret_cast<const unsigned char*>(key.data()),
                                      reinterpret_cast<unsigned char*>(&vector[0]), out.data()),
              0);
    const std::string cipher(out.begin(), out.end());
    EXPECT_EQ(hex(cipher), hex(openssl_enc(scratch, "-aes-128-cbc", hex(key), hex(iv), padded)));
    EXPECT_EQ(vector, cipher.substr(32));  // the vector moves to the last block

    std::vector<unsigned char> plain(48);
    vector = iv;
    ASSERT_EQ(Crypto::aes_decrypt_cbc(out.data(), out.size(),
                                      reinterpret_cast<const unsigned char*>(key.data()),
                                      reinterpret_cast<unsigned char*>(&vector[0]), plain.data()),
              0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), padded);
}

// ---- RSA ----------------------------------------------------------------------

namespace {

// Keys made by openssl genrsa, in both private and both public PEM forms.
class RsaKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_scratch = new Scratch;
        s_scratch->run("openssl genrsa -out '" + s_scratch->path("pkcs8.pem") + "' 2048");
        s_scratch->run("openssl genrsa -traditional -out '" + s_scratch->path("pkcs1.pem") +
                       "' 2048");
        s_scratch->run("openssl rsa -in '" + s_scratch->path("pkcs8.pem") + "' -pubout -out '" +
                       s_scratch->path("pkcs8.pub") + "'");
        s_scratch->run("openssl rsa -in '" + s_scratch->path("pkcs8.pem") +
                       "' -RSAPublicKey_out -out '" + s_scratch->path("pkcs8.rsapub") + "'");
        s_scratch->run("openssl rsa -in '" + s_scratch->path("pkcs1.pem") + "' -pubout -out '" +
                       s_scratch->path("pkcs1.pub") + "'");
        s_scratch->run("openssl rsa -in '" + s_scratch->path("pkcs1.pem") +
                       "' -RSAPublicKey_out -out '" + s_scratch->path("pkcs1.rsapub") + "'");
    }
    static void TearDownTestSuite() {
        delete s_scratch;
        s_scratch = nullptr;
    }

    static const Scratch& scratch() { return *s_scratch; }
    static std::string text(const std::string& name) { return s_scratch->read(name); }
    static std::string path(const std::string& name) { return s_scratch->path(name); }

    static Scratch* s_scratch;
};

Scratch* RsaKeys::s_scratch = nullptr;

}  // namespace

TEST_F(RsaKeys, KeysHaveTheExpectedForms) {
    EXPECT_EQ(text("pkcs8.pem").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(text("pkcs1.pem").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(text("pkcs8.pub").rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_EQ(text("pkcs8.rsapub").rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
}

TEST_F(RsaKeys, PublicEncryptDecodedByOpenssl) {
    const std::string data = "session key 0123456789";
    for (const std::string stem : {"pkcs8", "pkcs1"}) {
        for (const std::string& pub : {stem + ".pub", stem + ".rsapub"}) {
            for (bool from_file : {false, true}) {
                for (int padding : {4, 3}) {
                    SCOPED_TRACE(pub + (from_file ? " file" : " text") + " padding " +
                                 std::to_string(padding));
                    const std::string key = from_file ? path(pub) : text(pub);
                    const std::string cipher = Crypto::rsa_encrypt(data, key, from_file, true, padding);
                    ASSERT_EQ(cipher.size(), 256u);
                    const std::string mode = padding == 3 ? "oaep" : "pkcs1";
                    EXPECT_EQ(scratch().run("openssl pkeyutl -decrypt -inkey '" + path(stem + ".pem") +
                                                "' -pkeyopt rsa_padding_mode:" + mode,
                                            cipher),
                              data);
                }
            }
        }
    }
}

TEST_F(RsaKeys, PrivateDecryptOfOpensslCiphertext) {
    const std::string data = bytes(200, 3);
    for (const std::string stem : {"pkcs8", "pkcs1"}) {
        for (bool from_file : {false, true}) {
            for (int padding : {4, 3, 7}) {
                SCOPED_TRACE(stem + (from_file ? " file" : " text") + " padding " +
                             std::to_string(padding));
                const std::string mode = padding == 3 ? "oaep" : "pkcs1";
                const std::string cipher =
                    scratch().run("openssl pkeyutl -encrypt -pubin -inkey '" + path(stem + ".pub") +
                                      "' -pkeyopt rsa_padding_mode:" + mode,
                                  data);
                const std::string key = from_file ? path(stem + ".pem") : text(stem + ".pem");
                EXPECT_EQ(Crypto::rsa_decrypt(cipher, key, from_file, false, padding), data);
            }
        }
    }
}

TEST_F(RsaKeys, SignatureDirectionBothWays) {
    const std::string data = "signed digest bytes";
    for (const std::string stem : {"pkcs8", "pkcs1"}) {
        SCOPED_TRACE(stem);
        // Private-key encryption, recovered by openssl with the public key.
        const std::string signature = Crypto::rsa_encrypt(data, text(stem + ".pem"), false, false, 4);
        ASSERT_EQ(signature.size(), 256u);
        EXPECT_EQ(scratch().run("openssl pkeyutl -verifyrecover -pubin -inkey '" +
                                    path(stem + ".pub") + "' -pkeyopt rsa_padding_mode:pkcs1",
                                signature),
                  data);
        // An openssl signature over raw data, recovered with the public key.
        const std::string theirs = scratch().run(
            "openssl pkeyutl -sign -inkey '" + path(stem + ".pem") + "' -pkeyopt rsa_padding_mode:pkcs1",
            data);
        EXPECT_EQ(Crypto::rsa_decrypt(theirs, text(stem + ".rsapub"), false, true, 4), data);
        EXPECT_EQ(Crypto::rsa_decrypt(theirs, path(stem + ".pub"), true, true, 4), data);
    }
}

TEST_F(RsaKeys, NoPaddingNeedsWholeBlock) {
    std::string block = bytes(256, 11);
    block[0] = '\x01';  // below the modulus
    const std::string cipher = Crypto::rsa_encrypt(block, text("pkcs1.pub"), false, true, 5);
    ASSERT_EQ(cipher.size(), 256u);
    EXPECT_EQ(Crypto::rsa_decrypt(cipher, text("pkcs1.pem"), false, false, 5), block);
}

TEST_F(RsaKeys, FailedOperationGivesEmptyResultAndWarning) {
    CapturedLog log;
    const std::string too_long(246, 'x');  // PKCS #1 v1.5 fits at most 245 bytes
    EXPECT_EQ(Crypto::rsa_encrypt(too_long, text("pkcs8.pub"), false, true, 4), "");
    EXPECT_EQ(Crypto::rsa_decrypt(std::string(256, 'x'), text("pkcs8.pem"), false, false, 4), "");
    EXPECT_EQ(Crypto::rsa_encrypt(std::string(245, 'x'), text("pkcs8.pub"), false, true, 4).size(),
              256u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.first, 2);
        EXPECT_EQ(line.second.find("xxxx"), std::string::npos);  // the data is not logged
    }
}

TEST_F(RsaKeys, UnusableKeysGiveEmptyResultAndOneWarning) {
    struct Case {
        std::string key;
        bool from_file;
        bool is_public;
        const char* warning;
    };
    const Case cases[] = {
        {"not a key", false, true, "rsa nullptr, because bio read rsa_key failed"},
        {"not a key", false, false, "rsa nullptr, because bio read rsa_key failed"},
        // Text before the marker selects the PKCS #1 reader, which rejects the SPKI form.
        {"\n" + text("pkcs8.pub"), false, true, "rsa nullptr, because bio read rsa_key failed"},
        {text("pkcs8.pub"), false, false, "rsa nullptr, because bio read rsa_key failed"},
        {path("missing.pem"), true, true, "rsa read_filename failed"},
        {path("missing.pem"), true, false, "rsa read_filename failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        CapturedLog log;
        EXPECT_EQ(Crypto::rsa_encrypt("data", c.key, c.from_file, c.is_public, 4), "");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, 2);
        EXPECT_NE(lines[0].second.find(c.warning), std::string::npos) << lines[0].second;
    }
    CapturedLog log;
    EXPECT_EQ(Crypto::rsa_encrypt("", text("pkcs8.pub"), false, true, 4), "");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RsaKeys, GeneratedKeysArePkcs1WithExponentThree) {
    std::string pub = "old";
    std::string priv = "old";
    Crypto::generate_rsa_key(pub, priv);
    EXPECT_EQ(pub.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
    EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    const std::string details = scratch().run("openssl rsa -text -noout", priv);
    EXPECT_NE(details.find("Private-Key: (2048 bit"), std::string::npos);
    EXPECT_NE(details.find("publicExponent: 3 (0x3)"), std::string::npos);

    const std::string cipher = Crypto::rsa_encrypt("round trip", pub, false, true, 4);
    EXPECT_EQ(Crypto::rsa_decrypt(cipher, priv, false, false, 4), "round trip");
}

TEST(CryptoBase64, StandardAlphabetWithoutLineBreaks) {
    const std::string data = bytes(100, 6);
    const std::string text = Crypto::Base64::encode(data);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(Crypto::Base64::decode(text), data);
    EXPECT_EQ(Crypto::Base64::encode("ab"), "YWI=");
    EXPECT_EQ(Crypto::Base64::decode("YWJj\r\nYWI="), "abcab");
    EXPECT_EQ(Crypto::Base64::encode(""), "");
}
