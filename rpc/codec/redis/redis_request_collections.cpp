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
    return emit((W() << "HDEL" << key << fields).words());
}
RedisRequest& RedisRequest::hexists(const std::string& key, const std::string& field) {
    return emit((W() << "HEXISTS" << key << field).words());
}
RedisRequest& RedisRequest::hget(const std::string& key, const std::string& field) {
    return emit((W() << "HGET" << key << field).words());
}
RedisRequest& RedisRequest::hgetall(const std::string& key) { return emit((W() << "HGETALL" << key).words()); }
RedisRequest& RedisRequest::hincrby(const std::string& key, const std::string& field, int increment) {
    return emit((W() << "HINCRBY" << key << field << increment).words());
}
RedisRequest& RedisRequest::hincrbyfloat(const std::string& key, const std::string& field, float increment) {
    return emit((W() << "HINCRBYFLOAT" << key << field << static_cast<double>(increment)).words());
}
RedisRequest& RedisRequest::hkeys(const std::string& key) { return emit((W() << "HKEYS" << key).words()); }
RedisRequest& RedisRequest::hlen(const std::string& key) { return emit((W() << "HLEN" << key).words()); }
RedisRequest& RedisRequest::hmget(const std::string& key, const strings& fields) {
    return emit((W() << "HMGET" << key << fields).words());
}
RedisRequest& RedisRequest::hmset(const std::string& key, const string_pairs& field_values) {
    W w;
    w << "HMSET" << key;
    for (const auto& fv : field_values) {
        w << fv.first << fv.second;
    }
    return emit(w.words());
}
RedisRequest& RedisRequest::hscan(const std::string& key, unsigned long cursor) {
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
    return emit(scan_words("HSCAN", key, cursor, pattern, count).words());
}
RedisRequest& RedisRequest::hset(const std::string& key, const std::string& field, const std::string& value) {
    return emit((W() << "HSET" << key << field << value).words());
}
RedisRequest& RedisRequest::hsetnx(const std::string& key, const std::string& field, const std::string& value) {
    return emit((W() << "HSETNX" << key << field << value).words());
}
RedisRequest& RedisRequest::hstrlen(const std::string& key, const std::string& field) {
    return emit((W() << "HSTRLEN" << key << field).words());
}
RedisRequest& RedisRequest::hvals(const std::string& key) { return emit((W() << "HVALS" << key).words()); }

// --- lists --------------------------------------------------------------------

RedisRequest& RedisRequest::blpop(const strings& keys, int timeout) {
    return emit((W() << "BLPOP" << keys << timeout).words());
}
RedisRequest& RedisRequest::brpop(const strings& keys, int timeout) {
    return emit((W() << "BRPOP" << keys << timeout).words());
}
RedisRequest& RedisRequest::brpoplpush(const std::string& src, const std::string& dst, int timeout) {
    return emit((W() << "BRPOPLPUSH" << src << dst << timeout).words());
}
RedisRequest& RedisRequest::lindex(const std::string& key, int index) {
    return emit((W() << "LINDEX" << key << index).words());
}
RedisRequest& RedisRequest::linsert(const std::string& key, const std::string& position, const std::string& pivot,
                                    const std::string& value) {
    return emit((W() << "LINSERT" << key << position << pivot << value).words());
}
RedisRequest& RedisRequest::llen(const std::string& key) { return emit((W() << "LLEN" << key).words()); }
RedisRequest& RedisRequest::lpop(const std::string& key) { return emit((W() << "LPOP" << key).words()); }
RedisRequest& RedisRequest::lpush(const std::string& key, const strings& values) {
    return emit((W() << "LPUSH" << key << values).words());
}
RedisRequest& RedisRequest::lpushx(const std::string& key, const std::string& value) {
    return emit((W() << "LPUSHX" << key << value).words());
}
RedisRequest& RedisRequest::lrange(const std::string& key, int start, int stop) {
    return emit((W() << "LRANGE" << key << start << stop).words());
}
RedisRequest& RedisRequest::lrem(const std::string& key, int count, const std::string& value) {
    return emit((W() << "LREM" << key << count << value).words());
}
RedisRequest& RedisRequest::lset(const std::string& key, int index, const std::string& value) {
    return emit((W() << "LSET" << key << index << value).words());
}
RedisRequest& RedisRequest::ltrim(const std::string& key, int start, int stop) {
    return emit((W() << "LTRIM" << key << start << stop).words());
}
RedisRequest& RedisRequest::rpop(const std::string& key) { return emit((W() << "RPOP" << key).words()); }
RedisRequest& RedisRequest::rpoplpush(const std::string& src, const std::string& dst) {
    return emit((W() << "RPOPLPUSH" << src << dst).words());
}
RedisRequest& RedisRequest::rpush(const std::string& key, const strings& values) {
    return emit((W() << "RPUSH" << key << values).words());
}
RedisRequest& RedisRequest::rpushx(const std::string& key, const std::string& value) {
    return emit((W() << "RPUSHX" << key << value).words());
}

// --- sets ---------------------------------------------------------------------

RedisRequest& RedisRequest::sadd(const std::string& key, const strings& members) {
    return emit((W() << "SADD" << key << members).words());
}
RedisRequest& RedisRequest::scard(const std::string& key) { return emit((W() << "SCARD" << key).words()); }
RedisRequest& RedisRequest::sdiff(const strings& keys) { return emit((W() << "SDIFF" << keys).words()); }
RedisRequest& RedisRequest::sdiffstore(const std::string& destination, const strings& keys) {
    return emit((W() << "SDIFFSTORE" << destination << keys).words());
}
RedisRequest& RedisRequest::sinter(const strings& keys) { return emit((W() << "SINTER" << keys).words()); }
RedisRequest& RedisRequest::sinterstore(const std::string& destination, const strings& keys) {
    return emit((W() << "SINTERSTORE" << destination << keys).words());
}
RedisRequest& RedisRequest::sismember(const std::string& key, const std::string& member) {
    return emit((W() << "SISMEMBER" << key << member).words());
}
RedisRequest& RedisRequest::smembers(const std::string& key) { return emit((W() << "SMEMBERS" << key).words()); }
RedisRequest& RedisRequest::smove(const std::string& source, const std::string& destination,
                                  const std::string& member) {
    return emit((W() << "SMOVE" << source << destination << member).words());
}
RedisRequest& RedisRequest::spop(const std::string& key) { return emit((W() << "SPOP" << key).words()); }
RedisRequest& RedisRequest::spop(const std::string& key, int count) {
    return emit((W() << "SPOP" << key << count).words());
}
RedisRequest& RedisRequest::srandmember(const std::string& key) {
    return emit((W() << "SRANDMEMBER" << key).words());
}
RedisRequest& RedisRequest::srandmember(const std::string& key, int count) {
    return emit((W() << "SRANDMEMBER" << key << count).words());
}
RedisRequest& RedisRequest::srem(const std::string& key, const strings& members) {
    return emit((W() << "SREM" << key << members).words());
}
RedisRequest& RedisRequest::sscan(const std::string& key, unsigned long cursor) {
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
    return emit(scan_words("SSCAN", key, cursor, pattern, count).words());
}
RedisRequest& RedisRequest::sunion(const strings& keys) { return emit((W() << "SUNION" << keys).words()); }
RedisRequest& RedisRequest::sunionstore(const std::string& destination, const strings& keys) {
    return emit((W() << "SUNIONSTORE" << destination << keys).words());
}

// --- sorted-set scan, shared form ------------------------------------------------

RedisRequest& RedisRequest::zscan(const std::string& key, unsigned long cursor) {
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
    return emit(scan_words("ZSCAN", key, cursor, pattern, count).words());
}

}  // namespace redis
}  // namespace rpc
}  // namespace kel
