#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/crypto.h"
#include "core/crypto/body_cipher.h"
#include "core/log/log.h"
#include "support/command.h"
#include "support/temp_root.h"

using kel::util::Base64;
using kel::util::Crypto;
using kel::util::decrypt_special;
using kel::util::encrypt_special;

namespace {

// The framework's default key: peers that exchange enciphered bodies rely on it.
const char kDefaultKeyHex[] = "6b334c2372506338";

// Keeps the warning lines logged while it is installed.
class WarningCapture : public kel::util::logger {
public:
    void log(LogLevelType level, const std::string& text) override {
        if (level == kWarning) lines.push_back(text);
    }
    std::vector<std::string> lines;
};

}  // namespace

TEST(SpecialCipher, RoundTrip) {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    for (const std::string& text : {std::string(), std::string("a"), std::string("exactly8"),
                                    std::string("sixteen bytes!!!"), std::string("{\"k\":1}"),
                                    std::string(1000, 'z'), binary,
                                    std::string("ends in zeros\0\0", 15)}) {
        SCOPED_TRACE(text.size());
        const std::string sealed = encrypt_special(text);
        EXPECT_EQ(sealed.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(Base64::decode(sealed).size() % 8, 0u);
        EXPECT_EQ(decrypt_special(sealed), text);
    }
    EXPECT_EQ(encrypt_special(""), "");
}

// The default key checked once as a value, against openssl's DES and base64.
TEST(SpecialCipher, DefaultKeyMatchesOpenssl) {
    const std::string text = "payload!+tail";  // 13 bytes: padded with three bytes of 3
    const std::string dir = kel_test::make_temp_dir("kel_special_");
    ASSERT_FALSE(dir.empty());
    const std::string in = dir + "/in";
    std::ofstream(in, std::ios::binary) << text << "\x03\x03\x03";
    const std::string expected = kel_test::command_output(
        "openssl enc -des-ecb -nopad -K " + std::string(kDefaultKeyHex) +
        " -provider legacy -provider default -in '" + in + "' | base64 -w0");
    kel_test::TempFolders::remove_tree(dir);
    EXPECT_EQ(encrypt_special(text), expected);
}

// KEL_SPECIAL_KEY is read once, so each setting runs in a fresh process.
TEST(SpecialCipher, KeyFromEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("KEL_SPECIAL_KEY", "abcdefgh", 1);
            const std::string sealed = encrypt_special("configured");
            const bool ok = sealed == Base64::encode(Crypto::des_encrypt("configured", "abcdefgh", 1),
                                                     Base64::kStandard, false) &&
                            decrypt_special(sealed) == "configured";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SpecialCipher, KeyOfWrongLengthFallsBackWithoutLoggingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("KEL_SPECIAL_KEY", "TooLongSecretValue", 1);
            auto capture = std::make_shared<WarningCapture>();
            kel::util::unified_out::instance()->set(capture);
            std::string key(8, '\0');
            for (size_t i = 0; i < 8; ++i) {
                key[i] = static_cast<char>(std::stoi(std::string(kDefaultKeyHex + 2 * i, 2), nullptr, 16));
            }
            const bool same_as_default =
                encrypt_special("x") ==
                Base64::encode(Crypto::des_encrypt("x", key, 1), Base64::kStandard, false);
            const bool one_warning = capture->lines.size() == 1 &&
                                     capture->lines[0].find("KEL_SPECIAL_KEY") != std::string::npos &&
                                     capture->lines[0].find("TooLong") == std::string::npos;
            std::exit(same_as_default && one_warning ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The checked form takes only what the cipher can have written: canonical
// Base64 of whole blocks with valid padding; everything else fails.
TEST(SpecialCipher, CheckedDecryptRefusesWhatTheCipherNeverWrites) {
    for (const std::string& text : {std::string(), std::string("a"), std::string("exactly8"), std::string(100, 'q')}) {
        std::string out = "stale";
        EXPECT_TRUE(decrypt_special(encrypt_special(text), out)) << text.size();
        EXPECT_EQ(out, text);
    }
    const std::string sealed = encrypt_special("hello world");
    // ECB has no integrity: only a change to the last block can be noticed,
    // through its padding.
    std::string flipped = sealed;
    flipped[sealed.size() - 4] = flipped[sealed.size() - 4] == 'A' ? 'B' : 'A';
    const std::string block7 = Base64::encode(std::string(7, 'x'), Base64::kStandard, false);
    const std::string bad_padding =
        Base64::encode(Crypto::des_encrypt(std::string("1234567"), std::string("k3L#rPc8"), Crypto::kZeroPadding),
                       Base64::kStandard, false);
    for (const std::string& bad : {std::string("QUJDREVGR0g="), block7, std::string("not base64 at all!"),
                                   sealed.substr(0, sealed.size() - 4), sealed + "\n", flipped, bad_padding}) {
        std::string out = "stale";
        EXPECT_FALSE(decrypt_special(bad, out)) << bad;
        EXPECT_TRUE(out.empty());
    }
}
