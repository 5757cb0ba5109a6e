// The converter's texts byte for byte: what pb2json writes is what a plain
// RapidJSON writer makes of the message's JSON value, and json2pb fills a
// message from a long text exactly as from the parsed value.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/json/pbjson/pbjson.h"
#include "pbjson_test.pb.h"

namespace pbjson = kel::util::pbjson;
using kel::test::pbjson::AllKinds;

namespace {

// The text of the message's JSON value through RapidJSON's own string
// buffer and compact writer, character by character.
std::string plain_writer_text(const google::protobuf::Message& msg, bool print_unset) {
    rapidjson::Document::AllocatorType pool;
    std::unique_ptr<rapidjson::Value> value(pbjson::pb2jsonobject(&msg, pool, true, print_unset));
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value->Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Texts with every byte value, escapes on both sides of 8-byte and
// 4096-byte boundaries, and long plain runs.
std::vector<std::string> tricky_texts() {
    std::vector<std::string> texts = {"", "a", "\"", "\\", std::string(1, '\0'), "\x1f", "\x7f",
                                      "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
                                      "\xff\xfe invalid \xc3"};
    std::string every;
    for (int c = 0; c < 256; ++c) {
        every.push_back(static_cast<char>(c));
    }
    texts.push_back(every);
    for (size_t at : {1, 7, 8, 9, 15, 16, 4094, 4095, 4096, 4097, 8191, 10000}) {
        for (const char* special : {"\"", "\\", "\n", "\x01", "\xc3\xa9"}) {
            std::string text(at, 'x');
            text += special;
            text += std::string(20, 'y');
            texts.push_back(text);
        }
    }
    texts.push_back(std::string(1 << 20, 'f'));
    std::string mixed;
    for (int i = 0; i < 20000; ++i) {
        mixed += (i % 97 == 0) ? '\t' : static_cast<char>('a' + i % 26);
    }
    texts.push_back(mixed);
    return texts;
}

TEST(Pb2JsonText, StringsAsAPlainWriterWritesThem) {
    for (const std::string& text : tricky_texts()) {
        SCOPED_TRACE(text.size());
        AllKinds msg;
        msg.set_data(text);
        msg.add_rdata(text);
        msg.add_rdata(text + text);
        msg.mutable_inner()->set_name(std::string(text.rbegin(), text.rend()));
        msg.mutable_counts()->insert({"k", 1});
        for (bool print_unset : {false, true}) {
            std::string out = "prefix:";
            pbjson::pb2json(&msg, out, true, print_unset);
            EXPECT_EQ(out, "prefix:" + plain_writer_text(msg, print_unset));
        }
    }
}

TEST(Pb2JsonText, NumbersAndNestingAsAPlainWriterWritesThem) {
    std::vector<AllKinds> messages(1);
    {
        AllKinds msg;
        msg.set_i32(std::numeric_limits<int32_t>::min());
        msg.set_i64(std::numeric_limits<int64_t>::min());
        msg.set_u32(std::numeric_limits<uint32_t>::max());
        msg.set_u64(std::numeric_limits<uint64_t>::max());
        msg.set_dbl(5e-324);
        msg.set_flt(std::numeric_limits<float>::max());
        msg.set_flag(true);
        msg.set_color(kel::test::pbjson::DARK);
        for (double d : {0.0, -0.0, 0.1, 1.0, 1e21, 1e-7, 123456789.125, 1.7976931348623157e308,
                         std::nan(""), std::numeric_limits<double>::infinity()}) {
            msg.add_rdbl(d);
        }
        for (float f : {0.0f, 1.5f, 3.4e38f, 1e-45f}) {
            msg.add_rflt(f);
        }
        msg.add_ri64(std::numeric_limits<int64_t>::max());
        msg.add_ru64(0);
        msg.set_maybe(0);
        messages.push_back(msg);
    }
    {
        AllKinds msg;
        for (int i = 0; i < 300; ++i) {
            auto* inner = msg.add_rinner();
            inner->set_id(i - 150);
            inner->set_name(std::string(static_cast<size_t>(i), 'n'));
        }
        msg.mutable_choice_inner()->set_name("chosen");
        messages.push_back(msg);
    }
    for (const AllKinds& msg : messages) {
        for (bool print_unset : {false, true}) {
            std::string out;
            pbjson::pb2json(&msg, out, true, print_unset);
            EXPECT_EQ(out, plain_writer_text(msg, print_unset));
        }
    }
}

// Pinned forms: compact, fields in declaration order, control characters
// as \u00XX with capital digits, non-ASCII bytes as they are.
TEST(Pb2JsonText, PinnedForms) {
    AllKinds msg;
    msg.set_first_declared("a\x1f\"\\/\xc3\xa9\b\f\n\r\t");
    msg.set_i32(-1);
    msg.set_dbl(0.5);
    msg.add_rdbl(0.0);
    std::string out;
    pbjson::pb2json(&msg, out, true, false);
    const std::string start =
        "{\"first_declared\":\"a\\u001F\\\"\\\\/\xc3\xa9\\b\\f\\n\\r\\t\",\"i32\":-1,";
    EXPECT_EQ(out.substr(0, start.size()), start);
    EXPECT_NE(out.find("\"dbl\":0.5,"), std::string::npos);
    EXPECT_NE(out.find("\"rdbl\":[0.0]"), std::string::npos);
}

// A text long enough to be parsed in a copy of its own fills the message as
// the value parsed from the same text does, with the same result and text.
TEST(Json2PbText, LongTextsFillAsTheParsedValue) {
    const std::string pad(5000, 'p');
    const std::string texts[] = {
        "{\"text\":\"" + pad + "\",\"i32\":7,\"inner\":{\"id\":1,\"name\":\"\\u00e9\\n\\\"" + pad +
            "\"}}",
        "{\"data\":\"" + pad + "\\u0000" + pad + "\",\"rtext\":[\"\\ud83d\\ude00\",\"" + pad +
            "\"]}",
        "{\"first_declared\":\"" + pad + "\",\"text\":\"a\",\"text\":\"" + pad + "b\"}",
        "{\"rtext\":[\"" + pad + "\"],\"rtext\":[\"x\"],\"counts\":[{\"key\":\"" + pad +
            "\",\"value\":3}]}",
        "{\"text\":\"" + pad + "\",\"i32\":\"12abc\",\"dbl\":\"2.5\",\"flag\":\"true\"}",
        "{\"text\":\"" + pad + "\",\"flag\":1}",
        "{\"text\":\"" + pad + "\",\"rtext\":\"x\"}",
        "{\"text\":\"" + pad + "\",\"inner\":\"x\"}",
        "{\"unknown\":\"" + pad + "\",\"i64\":-9223372036854775808,\"u64\":18446744073709551615}",
        "  {\"text\":\"" + pad + "\"}  \n",
        "[\"" + pad + "\"]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40) + "... " + text.substr(text.size() - 40));
        ASSERT_GE(text.size(), 5000u);
        AllKinds from_text;
        std::string text_error = "before:";
        const int text_result = pbjson::json2pb(text, &from_text, text_error, true);

        rapidjson::Document document;
        document.Parse(text.c_str());
        ASSERT_FALSE(document.HasParseError());
        AllKinds from_value;
        std::string value_error = "before:";
        const int value_result = pbjson::jsonobject2pb(&document, &from_value, value_error, true);

        EXPECT_EQ(text_result, value_result);
        EXPECT_EQ(text_error, value_error);
        EXPECT_EQ(from_text.SerializeAsString(), from_value.SerializeAsString());
    }
}

// Syntax errors in long texts: the parser's code and offset, as for a
// short text with the same mistake at the same place.
TEST(Json2PbText, LongTextSyntaxErrorsAsShortOnes) {
    const std::string pad(5000, ' ');
    const std::string mistakes[] = {"{\"text\":\"a\"", "{\"text\":\"a\" x", "{\"text\":tru}",
                                    "{\"text\":\"\\x\"}", "{\"text\":\"a\"}{}",
                                    std::string("{\"text\":\"a\0\"}", 13)};
    for (const std::string& mistake : mistakes) {
        SCOPED_TRACE(mistake);
        // The padding goes in front, so the long text's offsets are those of
        // the short one moved by its length.
        const std::string long_text = pad + mistake;
        AllKinds short_msg;
        AllKinds long_msg;
        std::string short_error;
        std::string long_error;
        const int short_result = pbjson::json2pb(mistake, &short_msg, short_error, true);
        const int long_result = pbjson::json2pb(long_text, &long_msg, long_error, true);
        EXPECT_EQ(short_result, -1);
        EXPECT_EQ(long_result, -1);
        const size_t at = short_error.rfind("at offset ");
        ASSERT_NE(at, std::string::npos);
        const size_t offset = std::stoul(short_error.substr(at + 10));
        EXPECT_EQ(long_error,
                  short_error.substr(0, at) + "at offset " + std::to_string(offset + pad.size()));
    }
}

}  // namespace
