// Builders of the keys and strings groups, and what every builder shares.

#include "rpc/codec/redis/redis_request.h"
#include "rpc/codec/redis/redis_words.h"

namespace kel {
namespace rpc {
namespace redis {

using W = RedisWords;

// Defaulted out of line in this source file, not in the class body.
RedisRequest::~RedisRequest() = default;

// Every builder goes through emit. The words are handed to add_with inside a callback that writes
// them into the output buffer and always reports true. The request itself is returned, so calls
// chain, e.g. req.get("a").incr("b").
RedisRequest& RedisRequest::emit(const RedisWords& words) {
    add_with([&](kel::util::Buffer* out) {
        words.write_to(out);
        return true;
    });
    return *this;
}

// Maps each aggregate method to its keyword. A value outside the three listed falls to the default
// and gives an empty string, which would then be sent as an empty word.
std::string RedisRequest::aggregate_method_to_string(aggregate_method method) const {
    switch (method) {
        case aggregate_method::sum: return "SUM";
        case aggregate_method::min: return "MIN";
        case aggregate_method::max: return "MAX";
        default: return std::string();
    }
}

// Unit names are lowercase, unlike the other keyword tables in this file. An unlisted unit gives
// an empty string, and radius_options still appends it as the unit word.
std::string RedisRequest::geo_unit_to_string(geo_unit unit) const {
    switch (unit) {
        case geo_unit::m: return "m";
        case geo_unit::km: return "km";
        case geo_unit::ft: return "ft";
        case geo_unit::mi: return "mi";
        default: return std::string();
    }
}

// bitfield uses this for each operation's leading keyword. An unlisted type gives an empty string.
std::string RedisRequest::bitfield_operation_type_to_string(bitfield_operation_type operation) const {
    switch (operation) {
        case bitfield_operation_type::get: return "GET";
        case bitfield_operation_type::set: return "SET";
        case bitfield_operation_type::incrby: return "INCRBY";
        default: return std::string();
    }
}

// Only wrap, sat and fail map to text. bitfield checks for unset before calling this, so unset
// never reaches the switch from there. Any other value gives an empty string.
std::string RedisRequest::overflow_type_to_string(overflow_type type) const {
    switch (type) {
        case overflow_type::wrap: return "WRAP";
        case overflow_type::sat: return "SAT";
        case overflow_type::fail: return "FAIL";
        default: return std::string();
    }
}

// The braces fill the fields in the order type, encoding, offset, value, overflow. get has no
// value, so 0 fills that slot, and bitfield never sends the value for get.
RedisRequest::bitfield_operation RedisRequest::bitfield_operation::get(const std::string& encoding, int offset,
                                                                       overflow_type overflow) {
    return {bitfield_operation_type::get, encoding, offset, 0, overflow};
}

RedisRequest::bitfield_operation RedisRequest::bitfield_operation::set(const std::string& encoding, int offset,
                                                                       int value, overflow_type overflow) {
    // value is the number to write into the field, stored in the same slot incrby uses for its
    // increment.
    return {bitfield_operation_type::set, encoding, offset, value, overflow};
}

RedisRequest::bitfield_operation RedisRequest::bitfield_operation::incrby(const std::string& encoding, int offset,
                                                                          int increment, overflow_type overflow) {
    // The increment goes into the value slot, which bitfield sends for incrby just as it does for
    // set.
    return {bitfield_operation_type::incrby, encoding, offset, increment, overflow};
}

// --- keys ---------------------------------------------------------------------

RedisRequest& RedisRequest::del(const strings& keys) { return emit(W() << "DEL" << keys); }
RedisRequest& RedisRequest::dump(const std::string& key) { return emit(W() << "DUMP" << key); }
// All keys are sent in one command, in the order given.
RedisRequest& RedisRequest::exists(const strings& keys) { return emit(W() << "EXISTS" << keys); }
RedisRequest& RedisRequest::expire(const std::string& key, int seconds) {
    return emit(W() << "EXPIRE" << key << seconds);
}
RedisRequest& RedisRequest::expireat(const std::string& key, int timestamp) {
    return emit(W() << "EXPIREAT" << key << timestamp);
}
RedisRequest& RedisRequest::keys(const std::string& pattern) { return emit(W() << "KEYS" << pattern); }

RedisRequest& RedisRequest::migrate(const std::string& host, int port, const std::string& key,
                                    const std::string& dest_db, int timeout) {
    // The short form sends host, port, key, destination db and timeout in that fixed order, with
    // no trailing options.
    return emit(W() << "MIGRATE" << host << port << key << dest_db << timeout);
}

RedisRequest& RedisRequest::migrate(const std::string& host, int port, const std::string& key,
                                    const std::string& dest_db, int timeout, bool copy, bool replace,
                                    const strings& keys) {
    // After the timeout the options come in a fixed order: COPY, then REPLACE, then KEYS with the
    // list flattened, each only when requested. An empty list leaves out KEYS entirely. Example:
    // copy=false, replace=true, keys={"a","b"} gives MIGRATE host port key db timeout REPLACE KEYS
    // a b.
    W w;
    w << "MIGRATE" << host << port << key << dest_db << timeout;
    if (copy) {
        w << "COPY";
    }
    if (replace) {
        w << "REPLACE";
    }
    if (!keys.empty()) {
        w << "KEYS" << keys;
    }
    return emit(w);
}

RedisRequest& RedisRequest::move(const std::string& key, const std::string& db) {
    return emit(W() << "MOVE" << key << db);
}
RedisRequest& RedisRequest::object(const std::string& subcommand, const strings& args) {
    // The subcommand comes first, then any extra arguments flattened in order.
    return emit(W() << "OBJECT" << subcommand << args);
}
RedisRequest& RedisRequest::persist(const std::string& key) { return emit(W() << "PERSIST" << key); }
RedisRequest& RedisRequest::pexpire(const std::string& key, int milliseconds) {
    return emit(W() << "PEXPIRE" << key << milliseconds);
}
RedisRequest& RedisRequest::pexpireat(const std::string& key, int timestamp) {
    return emit(W() << "PEXPIREAT" << key << timestamp);
}
RedisRequest& RedisRequest::pttl(const std::string& key) { return emit(W() << "PTTL" << key); }
RedisRequest& RedisRequest::randomkey() { return emit(W() << "RANDOMKEY"); }
RedisRequest& RedisRequest::rename(const std::string& key, const std::string& newkey) {
    return emit(W() << "RENAME" << key << newkey);
}
RedisRequest& RedisRequest::renamenx(const std::string& key, const std::string& newkey) {
    return emit(W() << "RENAMENX" << key << newkey);
}
RedisRequest& RedisRequest::restore(const std::string& key, int ttl, const std::string& serialized_value) {
    // ttl is sent through the int overload before the serialized value, which is appended
    // unchanged.
    return emit(W() << "RESTORE" << key << ttl << serialized_value);
}
RedisRequest& RedisRequest::restore(const std::string& key, int ttl, const std::string& serialized_value,
                                    const std::string& replace) {
    // replace is appended as one last word of the caller's text, after the serialized value.
    return emit(W() << "RESTORE" << key << ttl << serialized_value << replace);
}

// The shorter scan overloads pass an empty pattern and a zero count, both meaning "omit this
// option".
RedisRequest& RedisRequest::scan(unsigned long cursor) { return scan(cursor, std::string(), 0UL); }
RedisRequest& RedisRequest::scan(unsigned long cursor, const std::string& pattern) {
    return scan(cursor, pattern, 0UL);
}
RedisRequest& RedisRequest::scan(unsigned long cursor, unsigned long count) {
    return scan(cursor, std::string(), count);
}
RedisRequest& RedisRequest::scan(unsigned long cursor, const std::string& pattern, unsigned long count) {
    // Follows the same MATCH/COUNT rule as scan_words in the collections file, but with no key
    // word. Example: scan(0, "user:*", 100) gives SCAN 0 MATCH user:* COUNT 100, while scan(0)
    // gives SCAN 0.
    W w;
    w << "SCAN" << cursor;
    if (!pattern.empty()) {
        w << "MATCH" << pattern;
    }
    if (count != 0) {
        w << "COUNT" << count;
    }
    return emit(w);
}

// The one-argument sort sends only SORT key, with no ASC or DESC word. Every other overload always
// sends one.
RedisRequest& RedisRequest::sort(const std::string& key) { return emit(W() << "SORT" << key); }
RedisRequest& RedisRequest::sort(const std::string& key, const strings& get_patterns, bool asc_order,
                                 bool alpha) {
    // Each shorter overload forwards to the full builder. An empty by_pattern and an empty
    // store_dest mean "omitted". The limit flag, not the offset or count values, decides whether
    // LIMIT is sent.
    return sort(key, std::string(), false, 0UL, 0UL, get_patterns, asc_order, alpha, std::string());
}
RedisRequest& RedisRequest::sort(const std::string& key, unsigned long offset, unsigned long count,
                                 const strings& get_patterns, bool asc_order, bool alpha) {
    // limit is true here, so LIMIT is sent even for offset 0 and count 0, giving LIMIT 0 0.
    return sort(key, std::string(), true, offset, count, get_patterns, asc_order, alpha, std::string());
}
RedisRequest& RedisRequest::sort(const std::string& key, const std::string& by_pattern,
                                 const strings& get_patterns, bool asc_order, bool alpha) {
    return sort(key, by_pattern, false, 0UL, 0UL, get_patterns, asc_order, alpha, std::string());
}
RedisRequest& RedisRequest::sort(const std::string& key, const strings& get_patterns, bool asc_order, bool alpha,
                                 const std::string& store_dest) {
    return sort(key, std::string(), false, 0UL, 0UL, get_patterns, asc_order, alpha, store_dest);
}
RedisRequest& RedisRequest::sort(const std::string& key, unsigned long offset, unsigned long count,
                                 const strings& get_patterns, bool asc_order, bool alpha,
                                 const std::string& store_dest) {
    return sort(key, std::string(), true, offset, count, get_patterns, asc_order, alpha, store_dest);
}
RedisRequest& RedisRequest::sort(const std::string& key, const std::string& by_pattern,
                                 const strings& get_patterns, bool asc_order, bool alpha,
                                 const std::string& store_dest) {
    return sort(key, by_pattern, false, 0UL, 0UL, get_patterns, asc_order, alpha, store_dest);
}
RedisRequest& RedisRequest::sort(const std::string& key, const std::string& by_pattern, unsigned long offset,
                                 unsigned long count, const strings& get_patterns, bool asc_order, bool alpha) {
    return sort(key, by_pattern, true, offset, count, get_patterns, asc_order, alpha, std::string());
}
RedisRequest& RedisRequest::sort(const std::string& key, const std::string& by_pattern, unsigned long offset,
                                 unsigned long count, const strings& get_patterns, bool asc_order, bool alpha,
                                 const std::string& store_dest) {
    return sort(key, by_pattern, true, offset, count, get_patterns, asc_order, alpha, store_dest);
}
RedisRequest& RedisRequest::sort(const std::string& key, const std::string& by_pattern, bool limit,
                                 unsigned long offset, unsigned long count, const strings& get_patterns,
                                 bool asc_order, bool alpha, const std::string& store_dest) {
    // Words go out in a fixed order: key, BY, LIMIT, one GET per pattern, ASC or DESC, ALPHA,
    // STORE. Example: key "l", by "w_*", limit 0 10, gets {"o_*", ""}, asc true, alpha false,
    // store "" gives SORT l BY w_* LIMIT 0 10 GET o_* ASC.
    W w;
    w << "SORT" << key;
    if (!by_pattern.empty()) {
        w << "BY" << by_pattern;
    }
    if (limit) {
        w << "LIMIT" << offset << count;
    }
    for (const std::string& pattern : get_patterns) {
        // Empty entries in get_patterns are skipped, so {"", ""} sends no GET at all.
        if (!pattern.empty()) {
            w << "GET" << pattern;
        }
    }
    // The direction is always written; this builder gives no way to leave it out.
    w << (asc_order ? "ASC" : "DESC");
    if (alpha) {
        w << "ALPHA";
    }
    if (!store_dest.empty()) {
        w << "STORE" << store_dest;
    }
    return emit(w);
}

RedisRequest& RedisRequest::ttl(const std::string& key) { return emit(W() << "TTL" << key); }
RedisRequest& RedisRequest::type(const std::string& key) { return emit(W() << "TYPE" << key); }
RedisRequest& RedisRequest::wait(int numreplicas, int timeout) {
    // The replica count and the timeout are sent as two int words, in that order.
    return emit(W() << "WAIT" << numreplicas << timeout);
}

// --- strings ------------------------------------------------------------------

RedisRequest& RedisRequest::append(const std::string& key, const std::string& value) {
    return emit(W() << "APPEND" << key << value);
}
RedisRequest& RedisRequest::bitcount(const std::string& key) { return emit(W() << "BITCOUNT" << key); }
// start and end are sent together or not at all; there is no overload with only start.
RedisRequest& RedisRequest::bitcount(const std::string& key, int start, int end) {
    return emit(W() << "BITCOUNT" << key << start << end);
}

RedisRequest& RedisRequest::bitfield(const std::string& key, const std::vector<bitfield_operation>& operations) {
    // Each operation adds its keyword, encoding and offset. set and incrby then add their value.
    // An overflow other than unset adds OVERFLOW and its mode after that operation's own words.
    // Example: {set("u8", 0, 200, wrap), get("i4", 8, unset)} gives BITFIELD key SET u8 0 200
    // OVERFLOW WRAP GET i4 8.
    W w;
    w << "BITFIELD" << key;
    for (const bitfield_operation& op : operations) {
        w << bitfield_operation_type_to_string(op.op) << op.encoding << op.offset;
        if (op.op == bitfield_operation_type::set || op.op == bitfield_operation_type::incrby) {
            w << op.value;
        }
        if (op.overflow != overflow_type::unset) {
            w << "OVERFLOW" << overflow_type_to_string(op.overflow);
        }
    }
    return emit(w);
}

RedisRequest& RedisRequest::bitop(const std::string& operation, const std::string& destkey, const strings& keys) {
    // The operation name is sent as the caller's text, followed by the destination key and then
    // the source keys.
    return emit(W() << "BITOP" << operation << destkey << keys);
}
RedisRequest& RedisRequest::bitpos(const std::string& key, int bit) {
    return emit(W() << "BITPOS" << key << bit);
}
RedisRequest& RedisRequest::bitpos(const std::string& key, int bit, int start) {
    // The bitpos overloads each add one more trailing word: start, then end. An end cannot be
    // given without a start.
    return emit(W() << "BITPOS" << key << bit << start);
}
RedisRequest& RedisRequest::bitpos(const std::string& key, int bit, int start, int end) {
    return emit(W() << "BITPOS" << key << bit << start << end);
}
RedisRequest& RedisRequest::decr(const std::string& key) { return emit(W() << "DECR" << key); }
RedisRequest& RedisRequest::decrby(const std::string& key, int decrement) {
    return emit(W() << "DECRBY" << key << decrement);
}
RedisRequest& RedisRequest::get(const std::string& key) { return emit(W() << "GET" << key); }
RedisRequest& RedisRequest::getbit(const std::string& key, int offset) {
    return emit(W() << "GETBIT" << key << offset);
}
RedisRequest& RedisRequest::getrange(const std::string& key, int start, int end) {
    return emit(W() << "GETRANGE" << key << start << end);
}
RedisRequest& RedisRequest::getset(const std::string& key, const std::string& value) {
    return emit(W() << "GETSET" << key << value);
}
RedisRequest& RedisRequest::incr(const std::string& key) { return emit(W() << "INCR" << key); }
RedisRequest& RedisRequest::incrby(const std::string& key, int increment) {
    return emit(W() << "INCRBY" << key << increment);
}
RedisRequest& RedisRequest::incrbyfloat(const std::string& key, float increment) {
    // The float is widened to double before it is appended, as in hincrbyfloat.
    return emit(W() << "INCRBYFLOAT" << key << static_cast<double>(increment));
}
RedisRequest& RedisRequest::mget(const strings& keys) { return emit(W() << "MGET" << keys); }

RedisRequest& RedisRequest::mset(const string_pairs& key_values) {
    // Flattens the pairs into key, value, key, value in vector order. An empty vector sends MSET
    // alone.
    W w;
    w << "MSET";
    for (const auto& kv : key_values) {
        w << kv.first << kv.second;
    }
    return emit(w);
}

RedisRequest& RedisRequest::msetnx(const string_pairs& key_values) {
    // The same layout as mset; only the command word differs.
    W w;
    w << "MSETNX";
    for (const auto& kv : key_values) {
        w << kv.first << kv.second;
    }
    return emit(w);
}

RedisRequest& RedisRequest::psetex(const std::string& key, int milliseconds, const std::string& value) {
    return emit(W() << "PSETEX" << key << milliseconds << value);
}
RedisRequest& RedisRequest::set(const std::string& key, const std::string& value) {
    return emit(W() << "SET" << key << value);
}
RedisRequest& RedisRequest::set_advanced(const std::string& key, const std::string& value) {
    // The two-argument set_advanced sends exactly the same words as set.
    return emit(W() << "SET" << key << value);
}
RedisRequest& RedisRequest::set_advanced(const std::string& key, const std::string& value, bool ex, int ex_seconds,
                                         bool px, int px_milliseconds, bool nx, bool xx) {
    // After the value the options come in the order EX, PX, NX, XX, each only when its flag is
    // true. The paired numbers are ignored when their flag is false. Setting both ex and px, or
    // both nx and xx, sends both words, with no check here. Example: ex=true, ex_seconds=60,
    // nx=true gives SET key value EX 60 NX.
    W w;
    w << "SET" << key << value;
    if (ex) {
        w << "EX" << ex_seconds;
    }
    if (px) {
        w << "PX" << px_milliseconds;
    }
    if (nx) {
        w << "NX";
    }
    if (xx) {
        w << "XX";
    }
    return emit(w);
}
RedisRequest& RedisRequest::setbit_(const std::string& key, int offset, const std::string& value) {
    // The bit value is taken as a string and sent exactly as given.
    return emit(W() << "SETBIT" << key << offset << value);
}
RedisRequest& RedisRequest::setex(const std::string& key, int seconds, const std::string& value) {
    return emit(W() << "SETEX" << key << seconds << value);
}
RedisRequest& RedisRequest::setnx(const std::string& key, const std::string& value) {
    return emit(W() << "SETNX" << key << value);
}
RedisRequest& RedisRequest::setrange(const std::string& key, int offset, const std::string& value) {
    // The offset is sent through the int overload before the value.
    return emit(W() << "SETRANGE" << key << offset << value);
}
RedisRequest& RedisRequest::strlen(const std::string& key) { return emit(W() << "STRLEN" << key); }

}  // namespace redis
}  // namespace rpc
}  // namespace kel
