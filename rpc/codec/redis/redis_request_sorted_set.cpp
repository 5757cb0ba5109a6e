// Builders of the sorted-sets group. Bounds and scores come as int, double
// or string; the overloads differ only in how the value is printed.

#include "rpc/codec/redis/redis_request.h"
#include "rpc/codec/redis/redis_words.h"

namespace kel {
namespace rpc {
namespace redis {

using W = RedisWords;

namespace {

// Builds the words command, key, first, second in that order. The int, double and string overloads
// generated below all share this layout through it. For example, two_values("ZCOUNT", "k", 1, 5)
// holds ZCOUNT, k, then 1 and 5 as RedisWords prints ints.
template <typename T>
RedisWords two_values(const char* command, const std::string& key, const T& first, const T& second) {
    W w;
    w << command << key << first << second;
    return w;
}

// Prints one value into a fresh RedisWords and returns that single word. An int or double bound
// therefore gets the same text it would get if streamed straight into a command. The range family
// below uses it to turn numeric bounds into strings, so every numeric overload can forward to the
// one string form.
template <typename T>
std::string bound_text(const T& value) {
    W w;
    w << value;
    return w.front();
}

}  // namespace

// The words are ZADD, key, the options container, then each map entry with its key before its
// value. A multimap keeps entries sorted by key and allows duplicate keys, so entries sharing a
// key are all sent, grouped together. An empty map sends just ZADD, key and options.
RedisRequest& RedisRequest::zadd(const std::string& key, const strings& options,
                                 const std::multimap<std::string, std::string>& score_members) {
    W w;
    w << "ZADD" << key << options;
    // Each entry adds two words, so the pairs stay adjacent and in the map's iteration order.
    for (const auto& entry : score_members) {
        w << entry.first << entry.second;
    }
    return emit(w);
}

// These commands carry only strings, so they stream straight into a temporary RedisWords with no
// bound formatting.
RedisRequest& RedisRequest::zcard(const std::string& key) { return emit(W() << "ZCARD" << key); }
RedisRequest& RedisRequest::zrank(const std::string& key, const std::string& member) {
    return emit(W() << "ZRANK" << key << member);
}
// The members container is streamed as one operand after the key, the same way zadd streams its
// options.
RedisRequest& RedisRequest::zrem(const std::string& key, const strings& members) {
    return emit(W() << "ZREM" << key << members);
}
RedisRequest& RedisRequest::zrevrank(const std::string& key, const std::string& member) {
    return emit(W() << "ZREVRANK" << key << member);
}
RedisRequest& RedisRequest::zscore(const std::string& key, const std::string& member) {
    return emit(W() << "ZSCORE" << key << member);
}

// Defines three overloads per command, for int, double and string bounds, all sending command,
// key, a, b through two_values. They differ only in how RedisWords prints the bound type. For
// example, zrange("k", 0, -1) picks the int overload and sends ZRANGE, k, then 0 and -1 as ints
// are printed.
#define KEL_REDIS_TWO_VALUES(name, word)                                                                \
    RedisRequest& RedisRequest::name(const std::string& key, int a, int b) {                            \
        return emit(two_values(word, key, a, b));                                               \
    }                                                                                                   \
    RedisRequest& RedisRequest::name(const std::string& key, double a, double b) {                      \
        return emit(two_values(word, key, a, b));                                               \
    }                                                                                                   \
    RedisRequest& RedisRequest::name(const std::string& key, const std::string& a, const std::string& b) { \
        return emit(two_values(word, key, a, b));                                               \
    }

// zrange and zrevrange get both these overloads and the withscores ones defined just below;
// overload resolution picks by whether a trailing bool is passed. The withscores versions append
// WITHSCORES after the two bounds only when the flag is true, so passing false sends the same
// words as the overloads here.
KEL_REDIS_TWO_VALUES(zcount, "ZCOUNT")
KEL_REDIS_TWO_VALUES(zlexcount, "ZLEXCOUNT")
KEL_REDIS_TWO_VALUES(zremrangebylex, "ZREMRANGEBYLEX")
KEL_REDIS_TWO_VALUES(zremrangebyrank, "ZREMRANGEBYRANK")
KEL_REDIS_TWO_VALUES(zremrangebyscore, "ZREMRANGEBYSCORE")
KEL_REDIS_TWO_VALUES(zrange, "ZRANGE")
KEL_REDIS_TWO_VALUES(zrevrange, "ZREVRANGE")
#undef KEL_REDIS_TWO_VALUES

#define KEL_REDIS_WITHSCORES(name, word)                                                                 \
    RedisRequest& RedisRequest::name(const std::string& key, int a, int b, bool withscores) {            \
        W w = two_values(word, key, a, b);                                                               \
        if (withscores) w << "WITHSCORES";                                                               \
        return emit(w);                                                                          \
    }                                                                                                    \
    RedisRequest& RedisRequest::name(const std::string& key, double a, double b, bool withscores) {      \
        W w = two_values(word, key, a, b);                                                               \
        if (withscores) w << "WITHSCORES";                                                               \
        return emit(w);                                                                          \
    }                                                                                                    \
    RedisRequest& RedisRequest::name(const std::string& key, const std::string& a, const std::string& b, \
                                     bool withscores) {                                                  \
        W w = two_values(word, key, a, b);                                                               \
        if (withscores) w << "WITHSCORES";                                                               \
        return emit(w);                                                                          \
    }

KEL_REDIS_WITHSCORES(zrange, "ZRANGE")
KEL_REDIS_WITHSCORES(zrevrange, "ZREVRANGE")
#undef KEL_REDIS_WITHSCORES

RedisRequest& RedisRequest::zincrby(const std::string& key, int increment, const std::string& member) {
    // The increment sits between key and member, unlike the range builders where the key is
    // followed by two bounds. The three overloads differ only in how the increment is printed.
    return emit(W() << "ZINCRBY" << key << increment << member);
}
RedisRequest& RedisRequest::zincrby(const std::string& key, double increment, const std::string& member) {
    return emit(W() << "ZINCRBY" << key << increment << member);
}
// A string increment is sent exactly as given, so any text the caller formats reaches the command
// unchanged.
RedisRequest& RedisRequest::zincrby(const std::string& key, const std::string& increment,
                                    const std::string& member) {
    return emit(W() << "ZINCRBY" << key << increment << member);
}

namespace {

// Shared layout for the store commands: destination, numkeys, the keys container, then an optional
// WEIGHTS list and an optional AGGREGATE clause. numkeys is sent exactly as passed; nothing here
// compares it with the number of keys.
RedisWords store_words(const char* command, const std::string& destination, unsigned long numkeys,
                       const std::vector<std::string>& keys, const std::vector<unsigned long>& weights,
                       const std::string& aggregate, bool with_aggregate) {
    W w;
    w << command << destination << numkeys << keys;
    // WEIGHTS appears only for a non-empty list. For example, weights {2, 3} add WEIGHTS 2 3 right
    // after the keys, one word per weight in vector order.
    if (!weights.empty()) {
        w << "WEIGHTS";
        for (unsigned long weight : weights) {
            w << weight;
        }
    }
    // Whether AGGREGATE is sent depends only on with_aggregate, not on the aggregate text, so the
    // caller decides if the clause appears.
    if (with_aggregate) {
        w << "AGGREGATE" << std::string(aggregate);
    }
    return w;
}

}  // namespace

// AGGREGATE is added for any method other than aggregate_method::unset, using the text from
// aggregate_method_to_string. That conversion runs even for unset, but its text is then never
// written.
RedisRequest& RedisRequest::zinterstore(const std::string& destination, unsigned long numkeys, const strings& keys,
                                        std::vector<unsigned long> weights, aggregate_method method) {
    return emit(store_words("ZINTERSTORE", destination, numkeys, keys, weights, aggregate_method_to_string(method),
                            method != aggregate_method::unset));
}

// Same layout as zinterstore; only the command word differs.
RedisRequest& RedisRequest::zunionstore(const std::string& destination, unsigned long numkeys, const strings& keys,
                                        std::vector<unsigned long> weights, aggregate_method method) {
    return emit(store_words("ZUNIONSTORE", destination, numkeys, keys, weights, aggregate_method_to_string(method),
                            method != aggregate_method::unset));
}

// Each command gets one full form taking string bounds plus limit, offset, count and withscores,
// and twelve shorter overloads that forward to it. Int and double bounds are converted with
// bound_text first. WITHSCORES is written before LIMIT. Overloads without offset and count pass
// limit false with zeros, so LIMIT appears only when both are given. For example,
// zrangebyscore("k", 1, 10, 0UL, 5UL) sends ZRANGEBYSCORE, k, the printed 1 and 10, then LIMIT 0
// 5.
#define KEL_REDIS_RANGE_FAMILY(name, word)                                                                      \
    RedisRequest& RedisRequest::name(const std::string& key, const std::string& first, const std::string& second, \
                                     bool limit, unsigned long offset, unsigned long count, bool withscores) {   \
        W w;                                                                                                    \
        w << word << key << first << second;                                                                    \
        if (withscores) w << "WITHSCORES";                                                                      \
        if (limit) w << "LIMIT" << offset << count;                                                             \
        return emit(w);                                                                                 \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, int first, int second) {                           \
        return name(key, bound_text(first), bound_text(second), false, 0UL, 0UL, false);                        \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, int first, int second, bool withscores) {          \
        return name(key, bound_text(first), bound_text(second), false, 0UL, 0UL, withscores);                   \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, double first, double second) {                     \
        return name(key, bound_text(first), bound_text(second), false, 0UL, 0UL, false);                        \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, double first, double second, bool withscores) {    \
        return name(key, bound_text(first), bound_text(second), false, 0UL, 0UL, withscores);                   \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, const std::string& first,                          \
                                     const std::string& second) {                                               \
        return name(key, first, second, false, 0UL, 0UL, false);                                                \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, const std::string& first, const std::string& second, \
                                     bool withscores) {                                                         \
        return name(key, first, second, false, 0UL, 0UL, withscores);                                           \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, int first, int second, unsigned long offset,       \
                                     unsigned long count) {                                                     \
        return name(key, bound_text(first), bound_text(second), true, offset, count, false);                    \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, int first, int second, unsigned long offset,       \
                                     unsigned long count, bool withscores) {                                    \
        return name(key, bound_text(first), bound_text(second), true, offset, count, withscores);               \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, double first, double second, unsigned long offset, \
                                     unsigned long count) {                                                     \
        return name(key, bound_text(first), bound_text(second), true, offset, count, false);                    \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, double first, double second, unsigned long offset, \
                                     unsigned long count, bool withscores) {                                    \
        return name(key, bound_text(first), bound_text(second), true, offset, count, withscores);               \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, const std::string& first, const std::string& second, \
                                     unsigned long offset, unsigned long count) {                               \
        return name(key, first, second, true, offset, count, false);                                            \
    }                                                                                                           \
    RedisRequest& RedisRequest::name(const std::string& key, const std::string& first, const std::string& second, \
                                     unsigned long offset, unsigned long count, bool withscores) {              \
        return name(key, first, second, true, offset, count, withscores);                                       \
    }

// All four commands receive the identical overload set, including the numeric-bound overloads for
// the lex variants.
KEL_REDIS_RANGE_FAMILY(zrangebylex, "ZRANGEBYLEX")
KEL_REDIS_RANGE_FAMILY(zrangebyscore, "ZRANGEBYSCORE")
KEL_REDIS_RANGE_FAMILY(zrevrangebylex, "ZREVRANGEBYLEX")
KEL_REDIS_RANGE_FAMILY(zrevrangebyscore, "ZREVRANGEBYSCORE")
#undef KEL_REDIS_RANGE_FAMILY

}  // namespace redis
}  // namespace rpc
}  // namespace kel
