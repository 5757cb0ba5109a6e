/*
 * Tests the pbjson converters between protobuf messages and JSON, as text and as rapidjson values.
 * filled sets every field kind with edge values; round trips are compared with MessageDifferencer,
 * and output is checked by string search and by running jq over a temporary file. The Json2Pb
 * tests pin the return codes (0 on success, -1 for parse and structure errors, -4 for a value of
 * the wrong kind), the error texts, how numbers and strings are coerced, that members are handled
 * in document order, extensions, and base64 for bytes fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <rapidjson/document.h>

#include "core/json/pbjson/pbjson.h"
#include "pbjson_legacy.pb.h"
#include "pbjson_test.pb.h"
#include "support/temp_root.h"

namespace pbjson = kel::util::pbjson;
using google::protobuf::util::MessageDifferencer;
using kel::test::pbjson::AllKinds;
using kel::test::pbjson::Recursive;
using kel::test::pbjson2::Legacy;

namespace {

// Converts into a fresh string; by default bytes stay raw and unset fields are left out.
std::string to_json(const google::protobuf::Message& msg, bool bytes_raw = true,
                    bool print_unset = false) {
    std::string out;
    pbjson::pb2json(&msg, out, bytes_raw, print_unset);
    return out;
}

// Runs `jq -e FILTER` over the JSON text; true when jq accepts the text and
// the filter yields a true value. A missing jq fails the test.
bool jq(const std::string& json, const std::string& filter) {
    // The text goes into a temporary file, and only the path and the filter pass through the
    // shell.
    std::string path;
    const int fd = kel_test::make_temp_file("kel_pbjson_", path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return false;
    ::close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out << json;
    }
    // The filter sits inside single quotes, so a filter must not contain one; jq -e exits with 0
    // only when the last output is neither false nor null.
    const std::string cmd = "jq -e '" + filter + "' '" + path + "' > /dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    // Removed before the status is looked at, so a failing check leaves no file behind.
    std::remove(path.c_str());
    // A shell exit status of 127 means the command was not found.
    EXPECT_NE(WEXITSTATUS(status), 127) << "jq is missing";
    return status == 0;
}

// Values sit at the edges: i64 is 2^53 + 1, which a double cannot hold exactly; u64 is the largest
// 64-bit value; bytes include zero and high bytes; one oneof member and an explicit-presence zero
// are set.
AllKinds filled() {
    AllKinds msg;
    msg.set_first_declared("first");
    msg.set_i32(-123);
    msg.set_i64((1LL << 53) + 1);
    msg.set_u32(4000000000u);
    msg.set_u64(18446744073709551615ull);
    msg.set_s32(-7);
    msg.set_s64(-9000000000LL);
    msg.set_f32(7);
    msg.set_f64(8);
    msg.set_sf32(-9);
    msg.set_sf64(-10);
    msg.set_dbl(0.1);
    msg.set_flt(1.5f);
    msg.set_flag(true);
    msg.set_text("quote \" backslash \\ tab \t non-ascii \xc3\xa9");
    msg.set_data(std::string("\x00\x01\xfe\xff", 4));
    msg.set_color(kel::test::pbjson::DARK);
    msg.mutable_inner()->set_id(5);
    msg.mutable_inner()->set_name("inner");
    msg.add_ri32(1);
    msg.add_ri32(-2);
    msg.add_ri64(-(1LL << 60));
    msg.add_ru32(3);
    msg.add_ru64(1ull << 63);
    msg.add_rs32(-4);
    msg.add_rs64(-5);
    msg.add_rf32(6);
    msg.add_rf64(7);
    msg.add_rsf32(-8);
    msg.add_rsf64(-9);
    msg.add_rdbl(1e300);
    msg.add_rdbl(-0.25);
    msg.add_rflt(3.25f);
    msg.add_rflag(false);
    msg.add_rflag(true);
    msg.add_rtext("a");
    msg.add_rtext("");
    msg.add_rdata("bytes");
    msg.add_rcolor(kel::test::pbjson::RED);
    msg.add_rcolor(kel::test::pbjson::GREEN);
    msg.add_rinner()->set_id(1);
    msg.add_rinner()->set_name("two");
    (*msg.mutable_counts())["k"] = 3;
    msg.mutable_choice_inner()->set_id(9);
    // Set to 0 but still present, so the output must write it.
    msg.set_maybe(0);
    return msg;
}

}  // namespace

// ---- message to JSON ------------------------------------------------------------

TEST(Pb2Json, EveryFieldKindRoundTrips) {
    const AllKinds msg = filled();
    // Each bytes mode must round trip when the same mode is used in both directions.
    for (bool bytes_raw : {true, false}) {
        SCOPED_TRACE(bytes_raw);
        const std::string json = to_json(msg, bytes_raw);
        AllKinds back;
        std::string error;
        ASSERT_EQ(pbjson::json2pb(json, &back, error, bytes_raw), 0) << error;
        EXPECT_TRUE(MessageDifferencer::Equals(msg, back)) << json;
    }
}

// Texts, arrays and nesting far larger than a small message's: the
// conversion's working memory grows past its first block in both directions.
TEST(Pb2Json, LargeAndDeepMessagesRoundTrip) {
    // The large texts and 3000 repeated elements, with 60 nested levels below, go beyond the sizes
    // of a small message.
    AllKinds msg = filled();
    msg.set_text(std::string(100000, 't'));
    msg.set_data(std::string(70000, '\x01'));
    for (int i = 0; i < 3000; ++i) {
        msg.add_rtext("element " + std::to_string(i));
        msg.add_ri64(-i * 1000003LL);
    }
    Recursive deep;
    Recursive* level = &deep;
    // Each level sets its number and steps into next, so the innermost message is left empty.
    for (int i = 0; i < 60; ++i) {
        level->set_level(i);
        level = level->mutable_next();
    }
    for (bool bytes_raw : {true, false}) {
        SCOPED_TRACE(bytes_raw);
        const std::string json = to_json(msg, bytes_raw);
        AllKinds back;
        std::string error;
        ASSERT_EQ(pbjson::json2pb(json, &back, error, bytes_raw), 0) << error;
        EXPECT_TRUE(MessageDifferencer::Equals(msg, back));

        const std::string nested = to_json(deep, bytes_raw);
        Recursive deep_back;
        ASSERT_EQ(pbjson::json2pb(nested, &deep_back, error, bytes_raw), 0) << error;
        EXPECT_TRUE(MessageDifferencer::Equals(deep, deep_back)) << nested;
    }
}

TEST(Pb2Json, OutputIsValidJsonInThisSystemsMapping) {
    const std::string json = to_json(filled(), false);
    EXPECT_TRUE(jq(json, "type == \"object\""));
    // Declared names in declaration order.
    EXPECT_EQ(json.rfind("{\"first_declared\":\"first\",\"i32\":-123,", 0), 0u) << json;
    // A lower bound in jq; the exact unsigned digits are checked by the string search on the next
    // line.
    EXPECT_TRUE(jq(json, ".u64 > 18446744073709500000"));
    EXPECT_NE(json.find("\"u64\":18446744073709551615,"), std::string::npos);
    EXPECT_TRUE(jq(json, ".u32 == 4000000000 and .s64 == -9000000000"));
    // Enums are written as numbers: RED 1, GREEN 2 and DARK -3 in this message.
    EXPECT_TRUE(jq(json, ".color == -3 and .rcolor == [1,2]"));
    EXPECT_TRUE(jq(json, ".data == \"AAH+/w==\" and .rdata == [\"Ynl0ZXM=\"]"));
    EXPECT_TRUE(jq(json, ".inner == {\"id\":5,\"name\":\"inner\"}"));
    // A map is written as an array of key/value objects, not as a JSON object.
    EXPECT_TRUE(jq(json, ".counts == [{\"key\":\"k\",\"value\":3}]"));
    // Only the oneof member that is set appears.
    EXPECT_TRUE(jq(json, ".choice_inner.id == 9 and (has(\"choice_text\") | not)"));
    EXPECT_TRUE(jq(json, ".maybe == 0"));  // explicit presence: written although 0
    EXPECT_TRUE(jq(json, ".text | endswith(\"\\u00e9\")"));
    // 64-bit integers are exact numbers, not strings and not doubles.
    EXPECT_NE(json.find("\"i64\":9007199254740993,"), std::string::npos);
    // Doubles are written in their shortest form, 0.1 and 1.5.
    EXPECT_NE(json.find("\"dbl\":0.1,"), std::string::npos);
    EXPECT_NE(json.find("\"flt\":1.5,"), std::string::npos);
}

TEST(Pb2Json, DefaultsAndPrintUnset) {
    AllKinds msg;
    const std::string plain = to_json(msg);
    // Repeated fields are always written, the map included.
    EXPECT_TRUE(jq(plain, "keys == ([\"counts\",\"rcolor\",\"rdata\",\"rdbl\",\"rf32\",\"rf64\","
                          "\"rflag\",\"rflt\",\"ri32\",\"ri64\",\"rinner\",\"rs32\",\"rs64\","
                          "\"rsf32\",\"rsf64\",\"rtext\",\"ru32\",\"ru64\"])"))
        << plain;
    EXPECT_TRUE(jq(plain, "[.[]] | all(. == [])"));

    const std::string full = to_json(msg, true, true);
    // With print_unset, scalar defaults appear, unset sub-messages appear as objects of defaults,
    // and both oneof members are written.
    EXPECT_TRUE(jq(full, ".i32 == 0 and .text == \"\" and .flag == false and .dbl == 0"));
    EXPECT_TRUE(jq(full, ".inner == {\"id\":0,\"name\":\"\"} and .choice_inner == {\"id\":0,\"name\":\"\"}"));
    EXPECT_TRUE(jq(full, ".choice_text == \"\" and .maybe == 0 and .ri32 == []"));
    // A zero double is written as 0.0, keeping a decimal point.
    EXPECT_NE(full.find("\"dbl\":0.0"), std::string::npos);

    kel::test::pbjson::Inner inner;
    // Inner has no repeated field, so an empty one is {}.
    EXPECT_EQ(to_json(inner), "{}");
}

TEST(Pb2Json, Proto2LabelsAndExtensions) {
    Legacy legacy;
    // Proto2: a required field is written even when unset, an optional one only when set, and
    // extensions never; print_unset adds with_default with the default of 7 declared in that
    // message.
    EXPECT_EQ(to_json(legacy), "{\"id\":0,\"tags\":[]}");  // required and repeated always
    legacy.set_note("n");
    legacy.SetExtension(kel::test::pbjson2::ext_text, "never written");
    EXPECT_EQ(to_json(legacy), "{\"id\":0,\"note\":\"n\",\"tags\":[]}");
    EXPECT_EQ(to_json(legacy, true, true), "{\"id\":0,\"note\":\"n\",\"with_default\":7,\"tags\":[]}");

    kel::test::pbjson2::Empty empty;
    EXPECT_EQ(to_json(empty), "{}");
}

TEST(Pb2Json, SelfContainingTypeEndsWithPrintUnset) {
    Recursive msg;
    const std::string json = to_json(msg, true, true);
    // print_unset on a type that contains itself still finishes, writing next as an object at
    // least three levels deep.
    EXPECT_TRUE(jq(json, ".level == 0 and (.next.next.next | type) == \"object\""));
}

TEST(Pb2Json, NonFiniteNumbersAreNull) {
    AllKinds msg;
    msg.set_dbl(std::numeric_limits<double>::quiet_NaN());
    msg.set_flt(std::numeric_limits<float>::infinity());
    msg.add_rdbl(-std::numeric_limits<double>::infinity());
    const std::string json = to_json(msg);
    // NaN and both infinities come out as null, even inside repeated fields.
    EXPECT_TRUE(jq(json, ".dbl == null and .flt == null and .rdbl == [null]")) << json;
}

TEST(Pb2Json, AppendsAndNullMessage) {
    kel::test::pbjson::Inner inner;
    inner.set_id(1);
    std::string out = "x";
    pbjson::pb2json(&inner, out, true, false);
    // pb2json appends to out, and a null message appends nothing.
    pbjson::pb2json(&inner, out, true, false);
    EXPECT_EQ(out, "x{\"id\":1}{\"id\":1}");
    pbjson::pb2json(nullptr, out, true, false);
    EXPECT_EQ(out, "x{\"id\":1}{\"id\":1}");
}

TEST(Pb2Json, ObjectInCallersPool) {
    rapidjson::Document document;
    const AllKinds msg = filled();
    std::unique_ptr<rapidjson::Value> object(
        pbjson::pb2jsonobject(&msg, document.GetAllocator(), true, false));
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(object->IsObject());
    EXPECT_EQ((*object)["i32"].GetInt(), -123);
    // Raw mode keeps all 4 bytes, including the zero byte.
    EXPECT_EQ((*object)["data"].GetStringLength(), 4u);  // raw bytes

    std::string text;
    pbjson::json2string(object.get(), text);
    // json2string writes the same text that pb2json produces for the message.
    EXPECT_EQ(text, to_json(msg));

    AllKinds back;
    std::string error;
    EXPECT_EQ(pbjson::jsonobject2pb(object.get(), &back, error, true), 0);
    EXPECT_TRUE(MessageDifferencer::Equals(msg, back));

    EXPECT_EQ(pbjson::pb2jsonobject(nullptr, document.GetAllocator(), true, false), nullptr);
}

// ---- JSON to message ------------------------------------------------------------

TEST(Json2Pb, ErrorCodesAndTexts) {
    struct Case {
        const char* json;
        int result;
        const char* error;
    };
    // A -4 message names the field and rapidjson's type number for the value (1 false, 2 true, 3
    // object, 4 array, 5 string, 6 number); a -1 here comes from a non-object root or a
    // sub-message mismatch and leaves error as it was.
    const Case cases[] = {
        {R"({"i32":true})", -4, "not a number, the type of [i32] is [2]"},
        {R"({"i64":{}})", -4, "not a number, the type of [i64] is [3]"},
        {R"({"u32":[1]})", -4, "not a number, the type of [u32] is [4]"},
        {R"({"dbl":false})", -4, "not a number, the type of [dbl] is [1]"},
        {R"({"flag":"TRUE"})", -4, "not a bool, the type of [flag] is [5]"},
        {R"({"flag":1})", -4, "not a bool, the type of [flag] is [6]"},
        {R"({"color":true})", -4, "not an integer or string, the type of [color] is [2]"},
        {R"({"color":"PURPLE"})", -4, "enum value not found"},
        {R"({"color":7})", -4, "enum value not found"},
        {R"({"text":5})", -4, "not a string, the type of [text] is [6]"},
        {R"({"data":null,"rtext":[1]})", -4, "not a string, the type of [rtext] is [6]"},
        {R"({"ri32":5})", -4, "Not array. the type of [ri32] is [6]"},
        {R"({"rinner":{}})", -4, "Not array. the type of [rinner] is [3]"},
        {R"({"inner":"text"})", -1, "untouched"},
        {R"({"rinner":[1]})", -1, "untouched"},
        {R"([1,2])", -1, "untouched"},
        {R"("text")", -1, "untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        AllKinds msg;
        // Starts as "untouched" so the cases that never write error can be told apart.
        std::string error = "untouched";
        EXPECT_EQ(pbjson::json2pb(c.json, &msg, error, true), c.result);
        EXPECT_EQ(error, c.error);
    }
}

TEST(Json2Pb, LongFieldNameIsCutAt127Characters) {
    AllKinds msg;
    std::string error;
    const std::string name =
        "a_field_with_an_exceedingly_long_name_that_makes_the_error_text_about_it_longer_than_one_"
        "hundred_and_twenty_seven";
    EXPECT_EQ(pbjson::json2pb("{\"" + name + "\":[]}", &msg, error, true), -4);
    EXPECT_EQ(error.size(), 127u);
    // The text for an array (type 4) in an integer field is cut to exactly 127 characters.
    EXPECT_EQ(error, ("not a number, the type of [" + name + "] is [4]").substr(0, 127));
}

TEST(Json2Pb, SyntaxErrorsAppendTheParserCode) {
    for (const char* text : {"{\"i32\":1} trailing", "{\"i32\":1,}", "{\"dbl\":NaN}",
                             "{/*c*/}", ""}) {
        SCOPED_TRACE(text);
        AllKinds msg;
        // A parse error is appended after the text already in error, not written in its place.
        std::string error = "previous; ";
        EXPECT_EQ(pbjson::json2pb(text, &msg, error, true), -1);
        EXPECT_EQ(error.rfind("previous; json parse error ", 0), 0u) << error;
    }
    std::string error;
    AllKinds msg;
    EXPECT_EQ(pbjson::json2pb("{\"i32\":1} trailing", &msg, error, true), -1);
    EXPECT_EQ(error.rfind("json parse error 2 ", 0), 0u) << error;  // root not singular
}

TEST(Json2Pb, NullArguments) {
    std::string error = "untouched";
    // Each null argument returns -1 without writing error.
    EXPECT_EQ(pbjson::json2pb("{}", nullptr, error, true), -1);
    AllKinds msg;
    EXPECT_EQ(pbjson::jsonobject2pb(nullptr, &msg, error, true), -1);
    rapidjson::Document object;
    object.SetObject();
    EXPECT_EQ(pbjson::jsonobject2pb(&object, nullptr, error, true), -1);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(pbjson::jsonobject2pb(&object, &msg, error, true), 0);
}

TEST(Json2Pb, NumberConversions) {
    AllKinds msg;
    std::string error;
    // Strings are read for their leading number, allowing spaces and trailing junk; -5 wraps to
    // 2^32 - 5 = 4294967291 for u32; 3000000000 wraps for s32; fractions drop toward zero (2.9
    // gives 2, -2.9 gives -2); 1e3 gives 1000.
    ASSERT_EQ(pbjson::json2pb(R"({"i32":"42","i64":" -17xyz","u32":-5,"u64":-5,
                                  "s32":3000000000,"s64":2.9,"sf32":-2.9,"f64":1e3,
                                  "dbl":"2.5","flt":3,"ri32":["abc"," 7"],"ru32":["4294967301"]})",
                              &msg, error, true),
              0)
        << error;
    EXPECT_EQ(msg.i32(), 42);
    EXPECT_EQ(msg.i64(), -17);
    EXPECT_EQ(msg.u32(), 4294967291u);
    EXPECT_EQ(msg.u64(), 18446744073709551611ull);
    EXPECT_EQ(msg.s32(), static_cast<int32_t>(3000000000LL - 4294967296LL));
    EXPECT_EQ(msg.s64(), 2);
    EXPECT_EQ(msg.sf32(), -2);
    EXPECT_EQ(msg.f64(), 1000u);
    EXPECT_EQ(msg.dbl(), 2.5);
    EXPECT_EQ(msg.flt(), 3.0f);
    ASSERT_EQ(msg.ri32_size(), 2);
    EXPECT_EQ(msg.ri32(0), 0);  // unreadable text gives 0, not an error
    EXPECT_EQ(msg.ri32(1), 7);
    // 4294967301 - 4294967296 = 5.
    EXPECT_EQ(msg.ru32(0), 5u);  // cut to 32 bits

    // get_json_field refuses a string for an int32 target and leaves it at 11; numbers wrap or
    // drop their fraction as above: -1 becomes the largest 64-bit value, 4294967301.0 becomes 5
    // and -7.9 becomes -7.
    int32_t target = 11;
    rapidjson::Value text("9");
    EXPECT_FALSE(pbjson::get_json_field(target, text));
    EXPECT_EQ(target, 11);
    unsigned long long big = 0;
    EXPECT_TRUE(pbjson::get_json_field(big, rapidjson::Value(-1)));
    EXPECT_EQ(big, 18446744073709551615ull);
    unsigned int small = 0;
    EXPECT_TRUE(pbjson::get_json_field(small, rapidjson::Value(4294967296.0 + 5)));
    EXPECT_EQ(small, 5u);
    long long signed_value = 0;
    EXPECT_TRUE(pbjson::get_json_field(signed_value, rapidjson::Value(-7.9)));
    EXPECT_EQ(signed_value, -7);
}

TEST(Json2Pb, EnumsBoolsStringsAndMessages) {
    AllKinds msg;
    std::string error;
    // Enums are taken by name or number, bools also from the strings "true" and "false", unknown
    // members are skipped, and a map entry's value "2" is coerced to a number.
    ASSERT_EQ(pbjson::json2pb(R"({"color":"GREEN","rcolor":[1,"DARK",-3],"flag":"true",
                                  "rflag":[true,"false"],"text":"a\u0000b","rtext":["x"],
                                  "inner":{"id":3,"unknown":1},"rinner":[{"id":1},{}],
                                  "counts":[{"key":"a","value":1},{"key":"b","value":"2"}],
                                  "choice_text":"chosen","no_such_field":[1,2]})",
                              &msg, error, true),
              0)
        << error;
    EXPECT_EQ(msg.color(), kel::test::pbjson::GREEN);
    ASSERT_EQ(msg.rcolor_size(), 3);
    EXPECT_EQ(msg.rcolor(1), kel::test::pbjson::DARK);
    EXPECT_TRUE(msg.flag());
    ASSERT_EQ(msg.rflag_size(), 2);
    EXPECT_FALSE(msg.rflag(1));
    // The string keeps its zero byte and everything after it.
    EXPECT_EQ(msg.text(), std::string("a\0b", 3));  // the full stored length
    EXPECT_EQ(msg.inner().id(), 3);
    EXPECT_EQ(msg.rinner_size(), 2);
    EXPECT_EQ(msg.counts().at("b"), 2);
    EXPECT_EQ(msg.choice_text(), "chosen");
}

TEST(Json2Pb, MembersInDocumentOrder) {
    AllKinds msg;
    msg.add_ri32(1);
    msg.set_i32(5);
    msg.mutable_inner()->set_id(8);
    std::string error;
    // Repeated fields are appended to, duplicates are processed in order, null clears.
    ASSERT_EQ(pbjson::json2pb(R"({"ri32":[2],"i32":6,"i32":7,"ri32":[3],"inner":null,"rtext":[]})",
                              &msg, error, true),
              0);
    EXPECT_EQ(msg.ri32_size(), 3);
    EXPECT_EQ(msg.ri32(2), 3);
    EXPECT_EQ(msg.i32(), 7);
    EXPECT_FALSE(msg.has_inner());

    ASSERT_EQ(pbjson::json2pb(R"({"ri32":null})", &msg, error, true), 0);
    EXPECT_EQ(msg.ri32_size(), 0);

    // The first failure ends the conversion; what came before stays.
    AllKinds partial;
    // flag:2 fails with -4; i32 was set before the failure, and u32 after it is never reached.
    EXPECT_EQ(pbjson::json2pb(R"({"i32":1,"flag":2,"u32":3})", &partial, error, true), -4);
    EXPECT_EQ(partial.i32(), 1);
    EXPECT_EQ(partial.u32(), 0u);

    // A string for a message field leaves an empty sub-message set.
    AllKinds sub;
    // The sub-message is created before its value turns out not to be an object, so it stays set
    // but empty.
    EXPECT_EQ(pbjson::json2pb(R"({"inner":"x"})", &sub, error, true), -1);
    EXPECT_TRUE(sub.has_inner());
    EXPECT_EQ(sub.inner().ByteSizeLong(), 0u);
}

TEST(Json2Pb, MemberNameEndsAtNul) {
    AllKinds msg;
    std::string error;
    // The member name is matched only up to its first zero byte, so it matches i32.
    ASSERT_EQ(pbjson::json2pb(R"({"i32\u0000ignored":4})", &msg, error, true), 0);
    EXPECT_EQ(msg.i32(), 4);
}

TEST(Json2Pb, ExtensionsByFullName) {
    Legacy legacy;
    std::string error;
    // Extensions are found by their full name; the short name ext_text does not reach the
    // extension, which keeps "e".
    ASSERT_EQ(pbjson::json2pb(R"({"id":1,"kel.test.pbjson2.ext_text":"e",
                                  "kel.test.pbjson2.ext_numbers":[1,2],"ext_text":"short"})",
                              &legacy, error, true),
              0)
        << error;
    EXPECT_EQ(legacy.id(), 1);
    EXPECT_EQ(legacy.GetExtension(kel::test::pbjson2::ext_text), "e");
    EXPECT_EQ(legacy.ExtensionSize(kel::test::pbjson2::ext_numbers), 2);
}

TEST(Json2Pb, BytesAsBase64) {
    AllKinds msg;
    msg.set_data("abc");
    const std::string json = to_json(msg, false);
    // Base64 mode writes "abc" as "YWJj" and reads it back to "abc".
    EXPECT_EQ(json.substr(json.find("\"data\"")).rfind("\"data\":\"YWJj\"", 0), 0u);
    AllKinds back;
    std::string error;
    ASSERT_EQ(pbjson::json2pb(json, &back, error, false), 0);
    EXPECT_EQ(back.data(), "abc");

    // Raw mode takes the text as it is.
    ASSERT_EQ(pbjson::json2pb(R"({"data":"YWJj"})", &back, error, true), 0);
    EXPECT_EQ(back.data(), "YWJj");

    try {
        // A bad base64 text throws runtime_error out of json2pb instead of returning a code.
        pbjson::json2pb(R"({"data":"YWJ"})", &back, error, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid base64 data size");
    }
    try {
        // Invalid characters throw with the message checked below.
        pbjson::json2pb(R"({"data":"YWJjY W="})", &back, error, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid hex data: Y W=");
    }
}

TEST(Base64OfBytesFields, EncodeAndDecode) {
    struct Case {
        const char* raw;
        const char* text;
    };
    // One and two input bytes are padded with "==" and "=", three need no padding, and "+/" appear
    // in the output.
    const Case cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                          {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(b64_encode(c.raw), c.text);
        EXPECT_EQ(b64_decode(c.text), c.raw);
    }
    // Decoding throws on a length that is not a multiple of four, and on a newline inside the
    // text.
    EXPECT_THROW(b64_decode("YWJjY"), std::runtime_error);
    EXPECT_THROW(b64_decode("YW\nj"), std::runtime_error);
}
