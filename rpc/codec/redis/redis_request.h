/*
 * Declares the Redis command builder. RedisRequest adds to RedisCommRequest one chainable member
 * per command, and the protected emit appends the words of one command. Because every builder
 * returns the request, a pipeline can be written as one chain such as req.multi().set("a",
 * "1").exec(). Options that take one of a few fixed keywords are scoped enums, which the
 * *_to_string members turn into text. BITFIELD operations are bitfield_operation values made by
 * its three factories. The range families are declared through a local macro that is undefined
 * right after its four uses.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rpc/codec/redis/redis_comm_request.h"

namespace kel {
namespace rpc {
namespace redis {

// Only declared here: the header names it just by const reference in emit, and a reference to an
// incomplete type compiles. A full definition is needed only where emit is defined or called.
class RedisWords;

// The command builders: one member per Redis command (per command and
// subcommand, "client_list" sending CLIENT LIST) that appends that command to
// the request and returns the request, so that calls chain into a pipeline.
// Strings go out byte for byte, int in signed and unsigned long in unsigned
// decimal, float and double in fixed point with six decimals; a bool only
// switches an option word on; nothing is validated, the server judges. After
// a failed add (error flag set) builders append nothing. Built by one thread.
class RedisRequest : public RedisCommRequest {
public:
    using strings = std::vector<std::string>;
    using string_pairs = std::vector<std::pair<std::string, std::string>>;

    // Scoped, since their names (set, get, unset, ...) would clash with the
    // builders and with each other; out-of-range values are sent as an empty
    // keyword.
    enum class aggregate_method : int32_t { sum = 0, min = 1, max = 2, unset = 3 };
    // Metres, kilometres, feet and miles, the four distance units the GEO commands accept.
    // georadius and georadiusbymember take it, and geo_unit_to_string gives the keyword.
    enum class geo_unit : int32_t { m = 0, km = 1, ft = 2, mi = 3 };
    // Chooses which BITFIELD subcommand an operation becomes, and so which of the fields below
    // matter.
    enum class bitfield_operation_type : int32_t { get = 0, set = 1, incrby = 2 };
    // The WRAP, SAT and FAIL overflow behaviours of BITFIELD. unset is a value of its own,
    // distinct from the three, and is what the factories fall back to when no overflow is named.
    enum class overflow_type : int32_t { wrap = 0, sat = 1, fail = 2, unset = 3 };

    // One operation of a BITFIELD command.
    struct bitfield_operation {
        bitfield_operation_type op;
        // Type text in the server's form, for example "u8" or "i16". It is sent byte for byte and
        // not checked, so a bad encoding comes back as a server error.
        std::string encoding;
        // Bit offset into the string. As an int it is sent in signed decimal, so -1 goes out as
        // "-1" and the server judges it.
        int offset;
        // Besides offset, the only int field, so it is where set's value and incrby's increment
        // are kept. An increment of -3 is a decrement by 3.
        int value;
        // Taken from the factory's last argument, which defaults to unset.
        overflow_type overflow;

        // GET reads a field, so this factory takes no value.
        static bitfield_operation get(const std::string& encoding, int offset,
                                      overflow_type overflow = overflow_type::unset);
        static bitfield_operation set(const std::string& encoding, int offset, int value,
                                      overflow_type overflow = overflow_type::unset);
        // increment may be negative. Both it and offset are plain ints, so amounts beyond the int
        // range cannot be expressed.
        static bitfield_operation incrby(const std::string& encoding, int offset, int increment,
                                         overflow_type overflow = overflow_type::unset);
    };

    RedisRequest() = default;
    // override proves the base destructor is virtual, so deleting a RedisRequest through a
    // RedisCommRequest pointer runs this one.
    ~RedisRequest() override;
    // RedisRequest declares no data members of its own, so copying duplicates whatever the
    // RedisCommRequest part holds, including commands already appended.
    RedisRequest(const RedisRequest&) = default;
    RedisRequest& operator=(const RedisRequest&) = default;
    // noexcept lets std::vector<RedisRequest> move its elements, not copy them, when it grows.
    RedisRequest(RedisRequest&&) noexcept = default;
    RedisRequest& operator=(RedisRequest&&) noexcept = default;

    // Keyword text for an enum value. These are const members on the request, and the builders use
    // them to spell option words.
    std::string aggregate_method_to_string(aggregate_method method) const;
    std::string geo_unit_to_string(geo_unit unit) const;
    std::string bitfield_operation_type_to_string(bitfield_operation_type operation) const;
    std::string overflow_type_to_string(overflow_type type) const;

    // --- keys ---------------------------------------------------------------
    RedisRequest& del(const strings& keys);
    // Each builder below appends one command and returns *this, so the next call adds the next
    // command of the same pipeline.
    RedisRequest& dump(const std::string& key);
    RedisRequest& exists(const strings& keys);
    // seconds is a signed int sent in decimal: 60 goes out as "60", and a negative value is sent
    // as given, for the server to judge.
    RedisRequest& expire(const std::string& key, int seconds);
    RedisRequest& expireat(const std::string& key, int timestamp);
    RedisRequest& keys(const std::string& pattern);
    RedisRequest& migrate(const std::string& host, int port, const std::string& key,
                          const std::string& dest_db, int timeout);
    // The fuller MIGRATE form. copy and replace each switch one option word on, and keys carries
    // the key list of a multi-key migration.
    RedisRequest& migrate(const std::string& host, int port, const std::string& key,
                          const std::string& dest_db, int timeout, bool copy, bool replace,
                          const strings& keys);
    // The database is a string, sent as given, so "3" and "03" reach the server as different
    // bytes.
    RedisRequest& move(const std::string& key, const std::string& db);
    RedisRequest& object(const std::string& subcommand, const strings& args);
    RedisRequest& persist(const std::string& key);
    RedisRequest& pexpire(const std::string& key, int milliseconds);
    RedisRequest& pexpireat(const std::string& key, int timestamp);
    RedisRequest& pttl(const std::string& key);
    RedisRequest& randomkey();
    RedisRequest& rename(const std::string& key, const std::string& newkey);
    RedisRequest& renamenx(const std::string& key, const std::string& newkey);
    RedisRequest& restore(const std::string& key, int ttl, const std::string& serialized_value);
    // replace is a string here, not a bool: the caller supplies the exact option word to send.
    RedisRequest& restore(const std::string& key, int ttl, const std::string& serialized_value,
                          const std::string& replace);
    // cursor is unsigned long in unsigned decimal. Start with 0 and pass each cursor the server
    // returns, until it returns 0 again.
    RedisRequest& scan(unsigned long cursor);
    RedisRequest& scan(unsigned long cursor, const std::string& pattern);
    RedisRequest& scan(unsigned long cursor, unsigned long count);
    // The pattern form and the count form may be combined, and the count is unsigned, so a
    // negative count cannot be expressed.
    RedisRequest& scan(unsigned long cursor, const std::string& pattern, unsigned long count);
    RedisRequest& sort(const std::string& key);
    // asc_order and alpha are plain bools. Under the class's bool rule each can switch an option
    // word on, but neither can send an explicit ASC.
    RedisRequest& sort(const std::string& key, const strings& get_patterns, bool asc_order, bool alpha);
    RedisRequest& sort(const std::string& key, unsigned long offset, unsigned long count,
                       const strings& get_patterns, bool asc_order, bool alpha);
    RedisRequest& sort(const std::string& key, const std::string& by_pattern, const strings& get_patterns,
                       bool asc_order, bool alpha);
    RedisRequest& sort(const std::string& key, const strings& get_patterns, bool asc_order, bool alpha,
                       const std::string& store_dest);
    RedisRequest& sort(const std::string& key, unsigned long offset, unsigned long count,
                       const strings& get_patterns, bool asc_order, bool alpha, const std::string& store_dest);
    RedisRequest& sort(const std::string& key, const std::string& by_pattern, const strings& get_patterns,
                       bool asc_order, bool alpha, const std::string& store_dest);
    RedisRequest& sort(const std::string& key, const std::string& by_pattern, unsigned long offset,
                       unsigned long count, const strings& get_patterns, bool asc_order, bool alpha);
    RedisRequest& sort(const std::string& key, const std::string& by_pattern, unsigned long offset,
                       unsigned long count, const strings& get_patterns, bool asc_order, bool alpha,
                       const std::string& store_dest);
    // The one SORT overload that takes every option; the bool limit is what switches the LIMIT
    // clause on.
    RedisRequest& sort(const std::string& key, const std::string& by_pattern, bool limit, unsigned long offset,
                       unsigned long count, const strings& get_patterns, bool asc_order, bool alpha,
                       const std::string& store_dest);
    RedisRequest& ttl(const std::string& key);
    RedisRequest& type(const std::string& key);
    // numreplicas and timeout are signed ints. For WAIT a timeout of 0 means block with no limit.
    RedisRequest& wait(int numreplicas, int timeout);

    // --- strings ------------------------------------------------------------
    RedisRequest& append(const std::string& key, const std::string& value);
    RedisRequest& bitcount(const std::string& key);
    // start and end are byte offsets, and negative values count from the end of the string, so (0,
    // -1) covers all of it.
    RedisRequest& bitcount(const std::string& key, int start, int end);
    // The operations go out in vector order, and the server executes them in that order and
    // returns one result each.
    RedisRequest& bitfield(const std::string& key, const std::vector<bitfield_operation>& operations);
    RedisRequest& bitop(const std::string& operation, const std::string& destkey, const strings& keys);
    RedisRequest& bitpos(const std::string& key, int bit);
    RedisRequest& bitpos(const std::string& key, int bit, int start);
    RedisRequest& bitpos(const std::string& key, int bit, int start, int end);
    RedisRequest& decr(const std::string& key);
    // The decrement is a signed int, so a negative decrement increases the value.
    RedisRequest& decrby(const std::string& key, int decrement);
    RedisRequest& get(const std::string& key);
    RedisRequest& getbit(const std::string& key, int offset);
    RedisRequest& getrange(const std::string& key, int start, int end);
    RedisRequest& getset(const std::string& key, const std::string& value);
    RedisRequest& incr(const std::string& key);
    RedisRequest& incrby(const std::string& key, int increment);
    // The float goes out in fixed point with six decimals: 0.5f is sent as "0.500000". Any
    // increment smaller in size than half a millionth is sent as zero, and values with more
    // significant digits than a float holds lose them before formatting.
    RedisRequest& incrbyfloat(const std::string& key, float increment);
    RedisRequest& mget(const strings& keys);
    // Pairs go out as key then value, in vector order. A key that appears twice is sent twice, and
    // the later value wins on the server.
    RedisRequest& mset(const string_pairs& key_values);
    RedisRequest& msetnx(const string_pairs& key_values);
    RedisRequest& psetex(const std::string& key, int milliseconds, const std::string& value);
    RedisRequest& set(const std::string& key, const std::string& value);
    RedisRequest& set_advanced(const std::string& key, const std::string& value);
    // ex and px each pair a flag with its amount, while nx and xx are bare flags. Nothing here
    // stops ex with px, or nx with xx, from being set together; the server refuses those
    // combinations.
    RedisRequest& set_advanced(const std::string& key, const std::string& value, bool ex, int ex_seconds, bool px,
                               int px_milliseconds, bool nx, bool xx);
    // value is a string sent byte for byte, so the bit is passed as "0" or "1".
    RedisRequest& setbit_(const std::string& key, int offset, const std::string& value);
    RedisRequest& setex(const std::string& key, int seconds, const std::string& value);
    RedisRequest& setnx(const std::string& key, const std::string& value);
    RedisRequest& setrange(const std::string& key, int offset, const std::string& value);
    RedisRequest& strlen(const std::string& key);

    // --- hashes -------------------------------------------------------------
    RedisRequest& hdel(const std::string& key, const strings& fields);
    RedisRequest& hexists(const std::string& key, const std::string& field);
    RedisRequest& hget(const std::string& key, const std::string& field);
    RedisRequest& hgetall(const std::string& key);
    RedisRequest& hincrby(const std::string& key, const std::string& field, int increment);
    // As with incrbyfloat, the increment is a float printed with six decimals, so 2.25f goes out
    // as "2.250000".
    RedisRequest& hincrbyfloat(const std::string& key, const std::string& field, float increment);
    RedisRequest& hkeys(const std::string& key);
    RedisRequest& hlen(const std::string& key);
    RedisRequest& hmget(const std::string& key, const strings& fields);
    // Each pair is a field then its value, sent in vector order.
    RedisRequest& hmset(const std::string& key, const string_pairs& field_values);
    // Same cursor and option rules as scan, applied to one hash key.
    RedisRequest& hscan(const std::string& key, unsigned long cursor);
    RedisRequest& hscan(const std::string& key, unsigned long cursor, const std::string& pattern);
    RedisRequest& hscan(const std::string& key, unsigned long cursor, unsigned long count);
    RedisRequest& hscan(const std::string& key, unsigned long cursor, const std::string& pattern,
                        unsigned long count);
    RedisRequest& hset(const std::string& key, const std::string& field, const std::string& value);
    RedisRequest& hsetnx(const std::string& key, const std::string& field, const std::string& value);
    RedisRequest& hstrlen(const std::string& key, const std::string& field);
    RedisRequest& hvals(const std::string& key);

    // --- lists --------------------------------------------------------------
    RedisRequest& blpop(const strings& keys, int timeout);
    // timeout is in seconds as a signed int. 0 blocks until an element arrives, and the keys are
    // tried in vector order.
    RedisRequest& brpop(const strings& keys, int timeout);
    RedisRequest& brpoplpush(const std::string& src, const std::string& dst, int timeout);
    RedisRequest& lindex(const std::string& key, int index);
    // position is sent as given, so the caller writes the BEFORE or AFTER word.
    RedisRequest& linsert(const std::string& key, const std::string& position, const std::string& pivot,
                          const std::string& value);
    RedisRequest& llen(const std::string& key);
    RedisRequest& lpop(const std::string& key);
    RedisRequest& lpush(const std::string& key, const strings& values);
    RedisRequest& lpushx(const std::string& key, const std::string& value);
    RedisRequest& lrange(const std::string& key, int start, int stop);
    // The sign of count picks the direction: 2 removes the first two matches from the head, -2 the
    // first two from the tail, and 0 all of them.
    RedisRequest& lrem(const std::string& key, int count, const std::string& value);
    RedisRequest& lset(const std::string& key, int index, const std::string& value);
    RedisRequest& ltrim(const std::string& key, int start, int stop);
    RedisRequest& rpop(const std::string& key);
    RedisRequest& rpoplpush(const std::string& src, const std::string& dst);
    RedisRequest& rpush(const std::string& key, const strings& values);
    RedisRequest& rpushx(const std::string& key, const std::string& value);

    // --- sets ---------------------------------------------------------------
    RedisRequest& sadd(const std::string& key, const strings& members);
    RedisRequest& scard(const std::string& key);
    RedisRequest& sdiff(const strings& keys);
    RedisRequest& sdiffstore(const std::string& destination, const strings& keys);
    RedisRequest& sinter(const strings& keys);
    RedisRequest& sinterstore(const std::string& destination, const strings& keys);
    RedisRequest& sismember(const std::string& key, const std::string& member);
    RedisRequest& smembers(const std::string& key);
    RedisRequest& smove(const std::string& source, const std::string& destination, const std::string& member);
    RedisRequest& spop(const std::string& key);
    // count is a signed int. For srandmember a negative count lets the same member be returned
    // more than once.
    RedisRequest& spop(const std::string& key, int count);
    RedisRequest& srandmember(const std::string& key);
    RedisRequest& srandmember(const std::string& key, int count);
    RedisRequest& srem(const std::string& key, const strings& members);
    RedisRequest& sscan(const std::string& key, unsigned long cursor);
    // Same cursor and option rules as scan, applied to one set key.
    RedisRequest& sscan(const std::string& key, unsigned long cursor, const std::string& pattern);
    RedisRequest& sscan(const std::string& key, unsigned long cursor, unsigned long count);
    RedisRequest& sscan(const std::string& key, unsigned long cursor, const std::string& pattern,
                        unsigned long count);
    RedisRequest& sunion(const strings& keys);
    RedisRequest& sunionstore(const std::string& destination, const strings& keys);

    // --- sorted sets ----------------------------------------------------------
    RedisRequest& zadd(const std::string& key, const strings& options,
                       const std::multimap<std::string, std::string>& score_members);
    // The sorted-set builders offer int, double and string forms of bounds and increments. A
    // double goes out with six decimals, 1.5 as "1.500000", and the string form passes words such
    // as "-inf" or "(5" untouched.
    RedisRequest& zcard(const std::string& key);
    // With ints, 1 and 10 are sent as "1" and "10", inclusive bounds.
    RedisRequest& zcount(const std::string& key, int min, int max);
    RedisRequest& zcount(const std::string& key, double min, double max);
    RedisRequest& zcount(const std::string& key, const std::string& min, const std::string& max);
    RedisRequest& zincrby(const std::string& key, int increment, const std::string& member);
    RedisRequest& zincrby(const std::string& key, double increment, const std::string& member);
    RedisRequest& zincrby(const std::string& key, const std::string& increment, const std::string& member);
    // numkeys is sent on its own and not derived from keys, so the caller keeps it equal to
    // keys.size(). The weights are copied in by value and are unsigned, so fractional or negative
    // weights cannot be expressed.
    RedisRequest& zinterstore(const std::string& destination, unsigned long numkeys, const strings& keys,
                              std::vector<unsigned long> weights, aggregate_method method);
    RedisRequest& zlexcount(const std::string& key, int min, int max);
    RedisRequest& zlexcount(const std::string& key, double min, double max);
    // Lex bounds need the server's prefix syntax, for example "[a" and "(c", or "-" and "+" for
    // the open ends; the string form carries those as written.
    RedisRequest& zlexcount(const std::string& key, const std::string& min, const std::string& max);
    RedisRequest& zrange(const std::string& key, int start, int stop);
    RedisRequest& zrange(const std::string& key, double start, double stop);
    RedisRequest& zrange(const std::string& key, const std::string& start, const std::string& stop);
    // withscores switches WITHSCORES on, and the reply then alternates member and score.
    RedisRequest& zrange(const std::string& key, int start, int stop, bool withscores);
    RedisRequest& zrange(const std::string& key, double start, double stop, bool withscores);
    RedisRequest& zrange(const std::string& key, const std::string& start, const std::string& stop,
                         bool withscores);
    RedisRequest& zrank(const std::string& key, const std::string& member);
    RedisRequest& zrem(const std::string& key, const strings& members);
    RedisRequest& zremrangebylex(const std::string& key, int min, int max);
    RedisRequest& zremrangebylex(const std::string& key, double min, double max);
    RedisRequest& zremrangebylex(const std::string& key, const std::string& min, const std::string& max);
    RedisRequest& zremrangebyrank(const std::string& key, int start, int stop);
    RedisRequest& zremrangebyrank(const std::string& key, double start, double stop);
    RedisRequest& zremrangebyrank(const std::string& key, const std::string& start, const std::string& stop);
    RedisRequest& zremrangebyscore(const std::string& key, int min, int max);
    RedisRequest& zremrangebyscore(const std::string& key, double min, double max);
    RedisRequest& zremrangebyscore(const std::string& key, const std::string& min, const std::string& max);
    RedisRequest& zrevrange(const std::string& key, int start, int stop);
    RedisRequest& zrevrange(const std::string& key, double start, double stop);
    RedisRequest& zrevrange(const std::string& key, const std::string& start, const std::string& stop);
    RedisRequest& zrevrange(const std::string& key, int start, int stop, bool withscores);
    RedisRequest& zrevrange(const std::string& key, double start, double stop, bool withscores);
    RedisRequest& zrevrange(const std::string& key, const std::string& start, const std::string& stop,
                            bool withscores);
    RedisRequest& zrevrank(const std::string& key, const std::string& member);
    RedisRequest& zscore(const std::string& key, const std::string& member);
    // Same numkeys, weights and method rules as zinterstore.
    RedisRequest& zunionstore(const std::string& destination, unsigned long numkeys, const strings& keys,
                              std::vector<unsigned long> weights, aggregate_method method);
    RedisRequest& zscan(const std::string& key, unsigned long cursor);
    RedisRequest& zscan(const std::string& key, unsigned long cursor, const std::string& pattern);
    RedisRequest& zscan(const std::string& key, unsigned long cursor, unsigned long count);
    // Same cursor and option rules as scan, applied to one sorted-set key.
    RedisRequest& zscan(const std::string& key, unsigned long cursor, const std::string& pattern,
                        unsigned long count);

// Expands to thirteen declarations for one command name. There is one full form, and then int,
// double and string bound forms, each with and without withscores and with and without offset and
// count. In the forms without a limit flag, the offset and count are passed directly. The #undef
// after the four uses keeps the macro out of every includer.
#define KEL_REDIS_RANGE_FAMILY(name)                                                                  \
    RedisRequest& name(const std::string& key, const std::string& first, const std::string& second,   \
                       bool limit, unsigned long offset, unsigned long count, bool withscores);       \
    RedisRequest& name(const std::string& key, int first, int second);                                \
    RedisRequest& name(const std::string& key, int first, int second, bool withscores);               \
    RedisRequest& name(const std::string& key, double first, double second);                          \
    RedisRequest& name(const std::string& key, double first, double second, bool withscores);         \
    RedisRequest& name(const std::string& key, const std::string& first, const std::string& second);  \
    RedisRequest& name(const std::string& key, const std::string& first, const std::string& second,   \
                       bool withscores);                                                              \
    RedisRequest& name(const std::string& key, int first, int second, unsigned long offset,           \
                       unsigned long count);                                                          \
    RedisRequest& name(const std::string& key, int first, int second, unsigned long offset,           \
                       unsigned long count, bool withscores);                                         \
    RedisRequest& name(const std::string& key, double first, double second, unsigned long offset,     \
                       unsigned long count);                                                          \
    RedisRequest& name(const std::string& key, double first, double second, unsigned long offset,     \
                       unsigned long count, bool withscores);                                         \
    RedisRequest& name(const std::string& key, const std::string& first, const std::string& second,   \
                       unsigned long offset, unsigned long count);                                    \
    RedisRequest& name(const std::string& key, const std::string& first, const std::string& second,   \
                       unsigned long offset, unsigned long count, bool withscores);
    // The full forms take (key, bounds, limit, offset, count, withscores) and
    // send WITHSCORES before LIMIT; the bounds go out in the order given.
    KEL_REDIS_RANGE_FAMILY(zrangebylex)
    KEL_REDIS_RANGE_FAMILY(zrangebyscore)
    KEL_REDIS_RANGE_FAMILY(zrevrangebylex)
    KEL_REDIS_RANGE_FAMILY(zrevrangebyscore)
#undef KEL_REDIS_RANGE_FAMILY

    // --- geo ----------------------------------------------------------------
    RedisRequest& geoadd(const std::string& key,
                         const std::vector<std::tuple<std::string, std::string, std::string>>& long_lat_members);
    // Without a unit the server uses metres. The overload below takes the unit as a free string
    // rather than a geo_unit.
    RedisRequest& geodist(const std::string& key, const std::string& member_1, const std::string& member_2);
    RedisRequest& geodist(const std::string& key, const std::string& member_1, const std::string& member_2,
                          const std::string& unit);
    RedisRequest& geohash(const std::string& key, const strings& members);
    RedisRequest& geopos(const std::string& key, const strings& members);
    // The centre and radius are doubles in fixed six decimals, so coordinates keep a millionth of
    // a degree, about 0.11 m at the equator. Each with_* flag and asc_order switches one option
    // word on.
    RedisRequest& georadius(const std::string& key, double longitude, double latitude, double radius,
                            geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order);
    RedisRequest& georadius(const std::string& key, double longitude, double latitude, double radius,
                            geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order,
                            unsigned long count);
    RedisRequest& georadius(const std::string& key, double longitude, double latitude, double radius,
                            geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order,
                            const std::string& store_key);
    // store_key and storedist_key name destination keys. These STORE forms write their result on
    // the server instead of returning the matches.
    RedisRequest& georadius(const std::string& key, double longitude, double latitude, double radius,
                            geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order,
                            const std::string& store_key, const std::string& storedist_key);
    RedisRequest& georadius(const std::string& key, double longitude, double latitude, double radius,
                            geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order,
                            unsigned long count, const std::string& store_key);
    RedisRequest& georadius(const std::string& key, double longitude, double latitude, double radius,
                            geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order,
                            unsigned long count, const std::string& store_key, const std::string& storedist_key);
    // The same option set as georadius, with the centre taken from an existing member instead of
    // coordinates.
    RedisRequest& georadiusbymember(const std::string& key, const std::string& member, double radius,
                                    geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                    bool asc_order);
    RedisRequest& georadiusbymember(const std::string& key, const std::string& member, double radius,
                                    geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                    bool asc_order, unsigned long count);
    RedisRequest& georadiusbymember(const std::string& key, const std::string& member, double radius,
                                    geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                    bool asc_order, const std::string& store_key);
    RedisRequest& georadiusbymember(const std::string& key, const std::string& member, double radius,
                                    geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                    bool asc_order, const std::string& store_key,
                                    const std::string& storedist_key);
    RedisRequest& georadiusbymember(const std::string& key, const std::string& member, double radius,
                                    geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                    bool asc_order, unsigned long count, const std::string& store_key);
    // The widest form: a count limit plus both destination keys.
    RedisRequest& georadiusbymember(const std::string& key, const std::string& member, double radius,
                                    geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                    bool asc_order, unsigned long count, const std::string& store_key,
                                    const std::string& storedist_key);

    // --- hyperloglog, pub/sub, scripting, transactions ----------------------------
    RedisRequest& pfadd(const std::string& key, const strings& elements);
    RedisRequest& pfcount(const strings& keys);
    // sourcekeys go out after destkey in vector order, and the merged result is written to
    // destkey.
    RedisRequest& pfmerge(const std::string& destkey, const strings& sourcekeys);
    RedisRequest& publish(const std::string& channel, const std::string& message);
    RedisRequest& pubsub(const std::string& subcommand, const strings& args);
    // numkeys is sent as given, not computed: with keys {"a","b"} and args {"x"} the caller passes
    // 2, and the words follow as script, 2, a, b, x.
    RedisRequest& eval(const std::string& script, int numkeys, const strings& keys, const strings& args);
    // Same layout as eval, with the script named by its SHA1 digest text.
    RedisRequest& evalsha(const std::string& sha1, int numkeys, const strings& keys, const strings& args);
    RedisRequest& script_debug(const std::string& mode);
    // One EXISTS check per script digest, answered in the same order.
    RedisRequest& script_exists(const strings& scripts);
    RedisRequest& script_flush();
    RedisRequest& script_kill();
    RedisRequest& script_load(const std::string& script);
    RedisRequest& discard();
    RedisRequest& exec();
    // Queues the commands that follow until exec. In a chain such as multi().incr("n").exec() all
    // three travel in the same pipeline.
    RedisRequest& multi();
    RedisRequest& unwatch();
    // Must precede multi for the watched keys to guard the transaction.
    RedisRequest& watch(const strings& keys);

    // --- connection -------------------------------------------------------------
    RedisRequest& echo(const std::string& message);
    RedisRequest& ping();
    RedisRequest& ping(const std::string& message);
    RedisRequest& quit();
    // index is a signed int sent in decimal.
    RedisRequest& select(int index);

    // --- server -----------------------------------------------------------------
    RedisRequest& bgrewriteaof();
    RedisRequest& bgsave();
    RedisRequest& client_getname();
    RedisRequest& client_list();
    // timeout is in milliseconds as a signed int.
    RedisRequest& client_pause(int timeout);
    // mode is sent as given: ON, OFF or SKIP.
    RedisRequest& client_reply(const std::string& mode);
    RedisRequest& client_setname(const std::string& name);
    RedisRequest& command();
    RedisRequest& command_count();
    RedisRequest& command_getkeys();
    RedisRequest& command_info(const strings& command_names);
    // param is sent as given and may be a glob pattern such as "max*".
    RedisRequest& config_get(const std::string& param);
    RedisRequest& config_rewrite();
    RedisRequest& config_set(const std::string& param, const std::string& value);
    RedisRequest& config_resetstat();
    RedisRequest& dbsize();
    RedisRequest& debug_object(const std::string& key);
    RedisRequest& debug_segfault();
    RedisRequest& flushall();
    RedisRequest& flushdb();
    RedisRequest& info();
    // section is sent as given, for example "memory" or "all".
    RedisRequest& info(const std::string& section);
    RedisRequest& lastsave();
    // Only appends MONITOR; set_monitor_flag marks the request for the codec.
    RedisRequest& monitor();
    RedisRequest& role();
    RedisRequest& save();
    RedisRequest& shutdown();
    // save is sent as given, so the caller writes SAVE or NOSAVE.
    RedisRequest& shutdown(const std::string& save);
    RedisRequest& slaveof(const std::string& host, int port);
    // subcommand is taken by value, so each call copies the string.
    RedisRequest& slowlog(std::string subcommand);
    RedisRequest& slowlog(std::string subcommand, const std::string& argument);
    RedisRequest& sync();
    RedisRequest& time();

    // --- cluster ----------------------------------------------------------------
    RedisRequest& cluster_addslots(const strings& slots);
    RedisRequest& cluster_count_failure_reports(const std::string& node_id);
    RedisRequest& cluster_countkeysinslot(const std::string& slot);
    RedisRequest& cluster_delslots(const strings& slots);
    RedisRequest& cluster_failover();
    RedisRequest& cluster_failover(const std::string& mode);
    RedisRequest& cluster_forget(const std::string& node_id);
    // count is a signed int, and the slot is a string sent byte for byte.
    RedisRequest& cluster_getkeysinslot(const std::string& slot, int count);
    RedisRequest& cluster_info();
    RedisRequest& cluster_keyslot(const std::string& key);
    // port is an int sent in decimal. ip is passed through as given.
    RedisRequest& cluster_meet(const std::string& ip, int port);
    RedisRequest& cluster_nodes();
    RedisRequest& cluster_replicate(const std::string& node_id);
    RedisRequest& cluster_reset();
    RedisRequest& cluster_reset(const std::string& mode);
    RedisRequest& cluster_saveconfig();
    // The epoch is a string, so a value of any width goes out unchanged.
    RedisRequest& cluster_set_config_epoch(const std::string& epoch);
    RedisRequest& cluster_setslot(const std::string& slot, const std::string& mode);
    // mode is sent as given, for example IMPORTING, MIGRATING or NODE, and node_id follows it.
    RedisRequest& cluster_setslot(const std::string& slot, const std::string& mode, const std::string& node_id);
    RedisRequest& cluster_slaves(const std::string& node_id);
    RedisRequest& cluster_slots();
    // Affects only the connection that sends it, so it belongs in the pipeline of that connection.
    RedisRequest& readonly();
    RedisRequest& readwrite();

protected:
    // Appends `words` as one command under the error-flag rules.
    RedisRequest& emit(const RedisWords& words);
};

}  // namespace redis
}  // namespace rpc
}  // namespace kel
