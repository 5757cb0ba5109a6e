// Builders of the hashes, lists and sets groups.

#include "rpc/codec/redis/redis_request.h"
#include "rpc/codec/redis/redis_words.h"

namespace kel {
namespace rpc {
namespace redis {

using W = RedisWords;

namespace {

// "<COMMAND> key cursor [MATCH pattern] [COUNT count]".
RedisWords scan_words(const char* command, const std::string& key, unsigned long cursor,
                      const std::string& pattern, unsigned long count) {
    // Builds the word list shared by HSCAN, SSCAN and ZSCAN. The cursor is always sent. An empty
    // pattern and a zero count both mean "leave the option out", so a caller can never send MATCH
    // with an empty pattern or COUNT 0. Example: ("SSCAN", "s", 7, "a*", 0) gives SSCAN s 7 MATCH
    // a*.
    W w;
    w << command << key << cursor;
    if (!pattern.empty()) {
        w << "MATCH" << pattern;
    }
    if (count != 0) {
        w << "COUNT" << count;
    }
    return w;
}

}  // namespace

// --- hashes -------------------------------------------------------------------

RedisRequest& RedisRequest::hdel(const std::string& key, const strings& fields) {
    // Every builder here has the same shape: a temporary RedisWords collects the command name and
    // its arguments in wire order, and emit appends them to this request and returns *this so
    // calls chain. A list argument is flattened after the key, so fields {"a", "b"} give HDEL key
    // a b.
    return emit(W() << "HDEL" << key << fields);
}
RedisRequest& RedisRequest::hexists(const std::string& key, const std::string& field) {
    return emit(W() << "HEXISTS" << key << field);
}
RedisRequest& RedisRequest::hget(const std::string& key, const std::string& field) {
    return emit(W() << "HGET" << key << field);
}
RedisRequest& RedisRequest::hgetall(const std::string& key) { return emit(W() << "HGETALL" << key); }
RedisRequest& RedisRequest::hincrby(const std::string& key, const std::string& field, int increment) {
    // The increment is appended through the int overload, so a negative value is sent as a
    // negative number and lowers the field.
    return emit(W() << "HINCRBY" << key << field << increment);
}
RedisRequest& RedisRequest::hincrbyfloat(const std::string& key, const std::string& field, float increment) {
    // The float is widened to double before it is appended, so the double overload of RedisWords
    // formats it. The widened value keeps the float's rounding, e.g. 0.1f becomes about
    // 0.100000001 as a double.
    return emit(W() << "HINCRBYFLOAT" << key << field << static_cast<double>(increment));
}
RedisRequest& RedisRequest::hkeys(const std::string& key) { return emit(W() << "HKEYS" << key); }
RedisRequest& RedisRequest::hlen(const std::string& key) { return emit(W() << "HLEN" << key); }
RedisRequest& RedisRequest::hmget(const std::string& key, const strings& fields) {
    return emit(W() << "HMGET" << key << fields);
}
RedisRequest& RedisRequest::hmset(const std::string& key, const string_pairs& field_values) {
    // Flattens each pair into field, then value, after the key, keeping vector order. An empty
    // vector yields only HMSET key, with no field words.
    W w;
    w << "HMSET" << key;
    for (const auto& fv : field_values) {
        w << fv.first << fv.second;
    }
    return emit(w);
}
RedisRequest& RedisRequest::hscan(const std::string& key, unsigned long cursor) {
    // The shorter hscan overloads pass an empty pattern and a zero count, the two values
    // scan_words treats as absent, so all four forms end in the same builder.
    return hscan(key, cursor, std::string(), 0UL);
}
RedisRequest& RedisRequest::hscan(const std::string& key, unsigned long cursor, const std::string& pattern) {
    return hscan(key, cursor, pattern, 0UL);
}
RedisRequest& RedisRequest::hscan(const std::string& key, unsigned long cursor, unsigned long count) {
    return hscan(key, cursor, std::string(), count);
}
RedisRequest& RedisRequest::hscan(const std::string& key, unsigned long cursor, const std::string& pattern,
                                  unsigned long count) {
    // Passing 0 as count here omits COUNT instead of sending COUNT 0.
    return emit(scan_words("HSCAN", key, cursor, pattern, count));
}
RedisRequest& RedisRequest::hset(const std::string& key, const std::string& field, const std::string& value) {
    return emit(W() << "HSET" << key << field << value);
}
RedisRequest& RedisRequest::hsetnx(const std::string& key, const std::string& field, const std::string& value) {
    return emit(W() << "HSETNX" << key << field << value);
}
RedisRequest& RedisRequest::hstrlen(const std::string& key, const std::string& field) {
    return emit(W() << "HSTRLEN" << key << field);
}
RedisRequest& RedisRequest::hvals(const std::string& key) { return emit(W() << "HVALS" << key); }

// --- lists --------------------------------------------------------------------

RedisRequest& RedisRequest::blpop(const strings& keys, int timeout) {
    // The keys come first and the timeout is always the final word; a list of several keys is
    // flattened in the order given.
    return emit(W() << "BLPOP" << keys << timeout);
}
RedisRequest& RedisRequest::brpop(const strings& keys, int timeout) {
    return emit(W() << "BRPOP" << keys << timeout);
}
RedisRequest& RedisRequest::brpoplpush(const std::string& src, const std::string& dst, int timeout) {
    // The source and destination lists are sent in that order, followed by the timeout.
    return emit(W() << "BRPOPLPUSH" << src << dst << timeout);
}
RedisRequest& RedisRequest::lindex(const std::string& key, int index) {
    return emit(W() << "LINDEX" << key << index);
}
RedisRequest& RedisRequest::linsert(const std::string& key, const std::string& position, const std::string& pivot,
                                    const std::string& value) {
    // position is sent as the caller's text, unchanged, so the caller supplies the exact keyword;
    // nothing here checks it.
    return emit(W() << "LINSERT" << key << position << pivot << value);
}
RedisRequest& RedisRequest::llen(const std::string& key) { return emit(W() << "LLEN" << key); }
RedisRequest& RedisRequest::lpop(const std::string& key) { return emit(W() << "LPOP" << key); }
RedisRequest& RedisRequest::lpush(const std::string& key, const strings& values) {
    // The values follow the key in vector order; an empty vector sends LPUSH key with nothing to
    // push.
    return emit(W() << "LPUSH" << key << values);
}
RedisRequest& RedisRequest::lpushx(const std::string& key, const std::string& value) {
    return emit(W() << "LPUSHX" << key << value);
}
RedisRequest& RedisRequest::lrange(const std::string& key, int start, int stop) {
    return emit(W() << "LRANGE" << key << start << stop);
}
RedisRequest& RedisRequest::lrem(const std::string& key, int count, const std::string& value) {
    // count comes before value, while lset below puts index before value; each follows its own
    // command's argument order.
    return emit(W() << "LREM" << key << count << value);
}
RedisRequest& RedisRequest::lset(const std::string& key, int index, const std::string& value) {
    return emit(W() << "LSET" << key << index << value);
}
RedisRequest& RedisRequest::ltrim(const std::string& key, int start, int stop) {
    return emit(W() << "LTRIM" << key << start << stop);
}
RedisRequest& RedisRequest::rpop(const std::string& key) { return emit(W() << "RPOP" << key); }
RedisRequest& RedisRequest::rpoplpush(const std::string& src, const std::string& dst) {
    return emit(W() << "RPOPLPUSH" << src << dst);
}
RedisRequest& RedisRequest::rpush(const std::string& key, const strings& values) {
    return emit(W() << "RPUSH" << key << values);
}
RedisRequest& RedisRequest::rpushx(const std::string& key, const std::string& value) {
    return emit(W() << "RPUSHX" << key << value);
}

// --- sets ---------------------------------------------------------------------

RedisRequest& RedisRequest::sadd(const std::string& key, const strings& members) {
    // Members follow the key in vector order, one word each.
    return emit(W() << "SADD" << key << members);
}
RedisRequest& RedisRequest::scard(const std::string& key) { return emit(W() << "SCARD" << key); }
RedisRequest& RedisRequest::sdiff(const strings& keys) { return emit(W() << "SDIFF" << keys); }
// The destination key is written before the source keys, which are flattened after it.
RedisRequest& RedisRequest::sdiffstore(const std::string& destination, const strings& keys) {
    return emit(W() << "SDIFFSTORE" << destination << keys);
}
RedisRequest& RedisRequest::sinter(const strings& keys) { return emit(W() << "SINTER" << keys); }
RedisRequest& RedisRequest::sinterstore(const std::string& destination, const strings& keys) {
    return emit(W() << "SINTERSTORE" << destination << keys);
}
RedisRequest& RedisRequest::sismember(const std::string& key, const std::string& member) {
    return emit(W() << "SISMEMBER" << key << member);
}
RedisRequest& RedisRequest::smembers(const std::string& key) { return emit(W() << "SMEMBERS" << key); }
RedisRequest& RedisRequest::smove(const std::string& source, const std::string& destination,
                                  const std::string& member) {
    return emit(W() << "SMOVE" << source << destination << member);
}
RedisRequest& RedisRequest::spop(const std::string& key) { return emit(W() << "SPOP" << key); }
// The count form adds a third word. The one-argument form sends only SPOP key, which is a
// different request, not the same as count 1.
RedisRequest& RedisRequest::spop(const std::string& key, int count) {
    return emit(W() << "SPOP" << key << count);
}
RedisRequest& RedisRequest::srandmember(const std::string& key) {
    return emit(W() << "SRANDMEMBER" << key);
}
RedisRequest& RedisRequest::srandmember(const std::string& key, int count) {
    // As with spop, the count form adds a word that the one-argument form leaves out.
    return emit(W() << "SRANDMEMBER" << key << count);
}
RedisRequest& RedisRequest::srem(const std::string& key, const strings& members) {
    return emit(W() << "SREM" << key << members);
}
RedisRequest& RedisRequest::sscan(const std::string& key, unsigned long cursor) {
    // The same delegation as hscan: an empty pattern and a zero count stand for the options that
    // are left out.
    return sscan(key, cursor, std::string(), 0UL);
}
RedisRequest& RedisRequest::sscan(const std::string& key, unsigned long cursor, const std::string& pattern) {
    return sscan(key, cursor, pattern, 0UL);
}
RedisRequest& RedisRequest::sscan(const std::string& key, unsigned long cursor, unsigned long count) {
    return sscan(key, cursor, std::string(), count);
}
RedisRequest& RedisRequest::sscan(const std::string& key, unsigned long cursor, const std::string& pattern,
                                  unsigned long count) {
    return emit(scan_words("SSCAN", key, cursor, pattern, count));
}
RedisRequest& RedisRequest::sunion(const strings& keys) { return emit(W() << "SUNION" << keys); }
RedisRequest& RedisRequest::sunionstore(const std::string& destination, const strings& keys) {
    return emit(W() << "SUNIONSTORE" << destination << keys);
}

// --- sorted-set scan, shared form ------------------------------------------------

RedisRequest& RedisRequest::zscan(const std::string& key, unsigned long cursor) {
    // zscan uses the same scan_words helper under the ZSCAN name, and its overloads default
    // exactly as hscan and sscan do.
    return zscan(key, cursor, std::string(), 0UL);
}
RedisRequest& RedisRequest::zscan(const std::string& key, unsigned long cursor, const std::string& pattern) {
    return zscan(key, cursor, pattern, 0UL);
}
RedisRequest& RedisRequest::zscan(const std::string& key, unsigned long cursor, unsigned long count) {
    return zscan(key, cursor, std::string(), count);
}
RedisRequest& RedisRequest::zscan(const std::string& key, unsigned long cursor, const std::string& pattern,
                                  unsigned long count) {
    // A pattern with count 0 gives ZSCAN key cursor MATCH pattern, without COUNT.
    return emit(scan_words("ZSCAN", key, cursor, pattern, count));
}

}  // namespace redis
}  // namespace rpc
}  // namespace kel
