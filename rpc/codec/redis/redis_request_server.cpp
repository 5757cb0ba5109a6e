// Builders of the geo, hyperloglog, pub/sub, scripting, transactions,
// connection, server and cluster groups.

#include "rpc/codec/redis/redis_request.h"
#include "rpc/codec/redis/redis_words.h"

namespace kel {
namespace rpc {
namespace redis {

using W = RedisWords;

// --- geo ----------------------------------------------------------------------

RedisRequest& RedisRequest::geoadd(
    const std::string& key, const std::vector<std::tuple<std::string, std::string, std::string>>& long_lat_members) {
    // Each tuple adds its three strings after the key, in tuple order, so the caller already
    // supplies longitude, latitude and member as text. An empty vector sends GEOADD key alone.
    W w;
    w << "GEOADD" << key;
    for (const auto& entry : long_lat_members) {
        w << std::get<0>(entry) << std::get<1>(entry) << std::get<2>(entry);
    }
    return emit(w);
}
RedisRequest& RedisRequest::geodist(const std::string& key, const std::string& member_1,
                                    const std::string& member_2) {
    return emit(W() << "GEODIST" << key << member_1 << member_2);
}
RedisRequest& RedisRequest::geodist(const std::string& key, const std::string& member_1, const std::string& member_2,
                                    const std::string& unit) {
    // This form appends unit as the caller's text, while the radius queries take a geo_unit and
    // convert it.
    return emit(W() << "GEODIST" << key << member_1 << member_2 << unit);
}
RedisRequest& RedisRequest::geohash(const std::string& key, const strings& members) {
    // Members follow the key in order, one word each, as in geopos below.
    return emit(W() << "GEOHASH" << key << members);
}
RedisRequest& RedisRequest::geopos(const std::string& key, const strings& members) {
    return emit(W() << "GEOPOS" << key << members);
}

namespace {

// The unit and options shared by both radius queries, appended to `w`.
void radius_options(RedisWords& w, const std::string& unit, bool with_coord, bool with_dist, bool with_hash,
                    bool asc_order, unsigned long count, const std::string& store_key,
                    const std::string& storedist_key) {
    // Writes the unit, then the WITH flags in the order COORD, DIST, HASH, then ASC or DESC. COUNT
    // is added only for a nonzero count, and STORE and STOREDIST only for non-empty keys.
    w << std::string(unit);  // kept: the caller's text is a temporary
    if (with_coord) {
        w << "WITHCOORD";
    }
    if (with_dist) {
        w << "WITHDIST";
    }
    if (with_hash) {
        w << "WITHHASH";
    }
    // The direction is always sent, so these queries have no form that leaves it out.
    w << (asc_order ? "ASC" : "DESC");
    // A count of 0 stands for "no COUNT", so COUNT 0 can never be sent.
    if (count != 0) {
        w << "COUNT" << count;
    }
    if (!store_key.empty()) {
        w << "STORE" << store_key;
    }
    if (!storedist_key.empty()) {
        w << "STOREDIST" << storedist_key;
    }
}

}  // namespace

RedisRequest& RedisRequest::georadius(const std::string& key, double longitude, double latitude, double radius,
                                      geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order,
                                      unsigned long count, const std::string& store_key,
                                      const std::string& storedist_key) {
    W w;
    // The centre coordinates and the radius are appended through the double overload, ahead of the
    // shared options. Example: georadius("g", 13.4, 52.5, 10, km, false, true, false, true) gives
    // GEORADIUS g, the three numbers as RedisWords formats doubles, then km WITHDIST ASC.
    w << "GEORADIUS" << key << longitude << latitude << radius;
    radius_options(w, geo_unit_to_string(unit), with_coord, with_dist, with_hash, asc_order, count, store_key,
                   storedist_key);
    return emit(w);
}
RedisRequest& RedisRequest::georadius(const std::string& key, double longitude, double latitude, double radius,
                                      geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                      bool asc_order) {
    // The shorter georadius overloads forward with count 0 and empty store names. radius_options
    // reads these values as absent, so every form ends in the twelve-argument builder.
    return georadius(key, longitude, latitude, radius, unit, with_coord, with_dist, with_hash, asc_order, 0UL,
                     std::string(), std::string());
}
RedisRequest& RedisRequest::georadius(const std::string& key, double longitude, double latitude, double radius,
                                      geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order,
                                      unsigned long count) {
    return georadius(key, longitude, latitude, radius, unit, with_coord, with_dist, with_hash, asc_order, count,
                     std::string(), std::string());
}
RedisRequest& RedisRequest::georadius(const std::string& key, double longitude, double latitude, double radius,
                                      geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order,
                                      const std::string& store_key) {
    // A store key without a count forwards 0, so STORE is sent with no COUNT.
    return georadius(key, longitude, latitude, radius, unit, with_coord, with_dist, with_hash, asc_order, 0UL,
                     store_key, std::string());
}
RedisRequest& RedisRequest::georadius(const std::string& key, double longitude, double latitude, double radius,
                                      geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order,
                                      const std::string& store_key, const std::string& storedist_key) {
    // Both store keys are forwarded, so STORE and STOREDIST both appear, in that order, when they
    // are non-empty.
    return georadius(key, longitude, latitude, radius, unit, with_coord, with_dist, with_hash, asc_order, 0UL,
                     store_key, storedist_key);
}
RedisRequest& RedisRequest::georadius(const std::string& key, double longitude, double latitude, double radius,
                                      geo_unit unit, bool with_coord, bool with_dist, bool with_hash, bool asc_order,
                                      unsigned long count, const std::string& store_key) {
    return georadius(key, longitude, latitude, radius, unit, with_coord, with_dist, with_hash, asc_order, count,
                     store_key, std::string());
}

RedisRequest& RedisRequest::georadiusbymember(const std::string& key, const std::string& member, double radius,
                                              geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                              bool asc_order, unsigned long count, const std::string& store_key,
                                              const std::string& storedist_key) {
    W w;
    // Differs from georadius only in naming a member as the centre instead of longitude and
    // latitude. The options after the radius are the same.
    w << "GEORADIUSBYMEMBER" << key << member << radius;
    radius_options(w, geo_unit_to_string(unit), with_coord, with_dist, with_hash, asc_order, count, store_key,
                   storedist_key);
    return emit(w);
}
RedisRequest& RedisRequest::georadiusbymember(const std::string& key, const std::string& member, double radius,
                                              geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                              bool asc_order) {
    // Forwards exactly as the georadius overloads do, with 0 and empty strings meaning "omitted".
    return georadiusbymember(key, member, radius, unit, with_coord, with_dist, with_hash, asc_order, 0UL,
                             std::string(), std::string());
}
RedisRequest& RedisRequest::georadiusbymember(const std::string& key, const std::string& member, double radius,
                                              geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                              bool asc_order, unsigned long count) {
    return georadiusbymember(key, member, radius, unit, with_coord, with_dist, with_hash, asc_order, count,
                             std::string(), std::string());
}
RedisRequest& RedisRequest::georadiusbymember(const std::string& key, const std::string& member, double radius,
                                              geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                              bool asc_order, const std::string& store_key) {
    return georadiusbymember(key, member, radius, unit, with_coord, with_dist, with_hash, asc_order, 0UL, store_key,
                             std::string());
}
RedisRequest& RedisRequest::georadiusbymember(const std::string& key, const std::string& member, double radius,
                                              geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                              bool asc_order, const std::string& store_key,
                                              const std::string& storedist_key) {
    return georadiusbymember(key, member, radius, unit, with_coord, with_dist, with_hash, asc_order, 0UL, store_key,
                             storedist_key);
}
RedisRequest& RedisRequest::georadiusbymember(const std::string& key, const std::string& member, double radius,
                                              geo_unit unit, bool with_coord, bool with_dist, bool with_hash,
                                              bool asc_order, unsigned long count, const std::string& store_key) {
    return georadiusbymember(key, member, radius, unit, with_coord, with_dist, with_hash, asc_order, count,
                             store_key, std::string());
}

// --- hyperloglog, pub/sub, scripting, transactions --------------------------------

RedisRequest& RedisRequest::pfadd(const std::string& key, const strings& elements) {
    // Elements follow the key in order; an empty list sends PFADD key alone.
    return emit(W() << "PFADD" << key << elements);
}
RedisRequest& RedisRequest::pfcount(const strings& keys) { return emit(W() << "PFCOUNT" << keys); }
RedisRequest& RedisRequest::pfmerge(const std::string& destkey, const strings& sourcekeys) {
    // The destination key comes before the source keys.
    return emit(W() << "PFMERGE" << destkey << sourcekeys);
}
RedisRequest& RedisRequest::publish(const std::string& channel, const std::string& message) {
    return emit(W() << "PUBLISH" << channel << message);
}
RedisRequest& RedisRequest::pubsub(const std::string& subcommand, const strings& args) {
    // The subcommand comes first, then the extra arguments, flattened.
    return emit(W() << "PUBSUB" << subcommand << args);
}
RedisRequest& RedisRequest::eval(const std::string& script, int numkeys, const strings& keys, const strings& args) {
    // numkeys is sent as given and is not computed from keys.size(). keys and args are flattened
    // one after the other, so only numkeys separates them. Example: numkeys 1, keys {"k"}, args
    // {"x", "y"} gives EVAL script 1 k x y.
    return emit(W() << "EVAL" << script << numkeys << keys << args);
}
RedisRequest& RedisRequest::evalsha(const std::string& sha1, int numkeys, const strings& keys,
                                    const strings& args) {
    // The same layout as eval, with the sha1 argument in place of the script text.
    return emit(W() << "EVALSHA" << sha1 << numkeys << keys << args);
}
RedisRequest& RedisRequest::script_debug(const std::string& mode) {
    // Two-word commands are built by appending SCRIPT and the subcommand as separate words, not as
    // one combined string.
    return emit(W() << "SCRIPT" << "DEBUG" << mode);
}
RedisRequest& RedisRequest::script_exists(const strings& scripts) {
    return emit(W() << "SCRIPT" << "EXISTS" << scripts);
}
RedisRequest& RedisRequest::script_flush() { return emit(W() << "SCRIPT" << "FLUSH"); }
RedisRequest& RedisRequest::script_kill() { return emit(W() << "SCRIPT" << "KILL"); }
RedisRequest& RedisRequest::script_load(const std::string& script) {
    return emit(W() << "SCRIPT" << "LOAD" << script);
}
// The transaction builders send only their command word. Nothing here tracks whether multi came
// before exec or discard.
RedisRequest& RedisRequest::discard() { return emit(W() << "DISCARD"); }
RedisRequest& RedisRequest::exec() { return emit(W() << "EXEC"); }
RedisRequest& RedisRequest::multi() { return emit(W() << "MULTI"); }
RedisRequest& RedisRequest::unwatch() { return emit(W() << "UNWATCH"); }
// Keys are flattened after WATCH in the order given.
RedisRequest& RedisRequest::watch(const strings& keys) { return emit(W() << "WATCH" << keys); }

// --- connection ---------------------------------------------------------------------

RedisRequest& RedisRequest::echo(const std::string& message) { return emit(W() << "ECHO" << message); }
RedisRequest& RedisRequest::ping() { return emit(W() << "PING"); }
// The message form adds one word; the bare form sends PING alone.
RedisRequest& RedisRequest::ping(const std::string& message) { return emit(W() << "PING" << message); }
RedisRequest& RedisRequest::quit() { return emit(W() << "QUIT"); }
RedisRequest& RedisRequest::select(int index) {
    // Unlike the other builders, select does not use RedisWords. It passes a printf-style format
    // and the int to add_command_with_args, so the index is rendered by the "%d" conversion.
    add_command_with_args("SELECT %d", index);
    return *this;
}

// --- server -------------------------------------------------------------------------

RedisRequest& RedisRequest::bgrewriteaof() { return emit(W() << "BGREWRITEAOF"); }
RedisRequest& RedisRequest::bgsave() { return emit(W() << "BGSAVE"); }
RedisRequest& RedisRequest::client_getname() { return emit(W() << "CLIENT" << "GETNAME"); }
RedisRequest& RedisRequest::client_list() { return emit(W() << "CLIENT" << "LIST"); }
RedisRequest& RedisRequest::client_pause(int timeout) {
    // The timeout follows the two words CLIENT PAUSE as an int.
    return emit(W() << "CLIENT" << "PAUSE" << timeout);
}
RedisRequest& RedisRequest::client_reply(const std::string& mode) {
    return emit(W() << "CLIENT" << "REPLY" << mode);
}
RedisRequest& RedisRequest::client_setname(const std::string& name) {
    return emit(W() << "CLIENT" << "SETNAME" << name);
}
RedisRequest& RedisRequest::command() { return emit(W() << "COMMAND"); }
RedisRequest& RedisRequest::command_count() { return emit(W() << "COMMAND" << "COUNT"); }
RedisRequest& RedisRequest::command_getkeys() { return emit(W() << "COMMAND" << "GETKEYS"); }
RedisRequest& RedisRequest::command_info(const strings& command_names) {
    // Command names are flattened after COMMAND INFO; an empty list sends the two words alone.
    return emit(W() << "COMMAND" << "INFO" << command_names);
}
RedisRequest& RedisRequest::config_get(const std::string& param) {
    return emit(W() << "CONFIG" << "GET" << param);
}
RedisRequest& RedisRequest::config_rewrite() { return emit(W() << "CONFIG" << "REWRITE"); }
RedisRequest& RedisRequest::config_set(const std::string& param, const std::string& value) {
    // The parameter name and its value are sent as two words after CONFIG SET.
    return emit(W() << "CONFIG" << "SET" << param << value);
}
RedisRequest& RedisRequest::config_resetstat() { return emit(W() << "CONFIG" << "RESETSTAT"); }
RedisRequest& RedisRequest::dbsize() { return emit(W() << "DBSIZE"); }
RedisRequest& RedisRequest::debug_object(const std::string& key) {
    return emit(W() << "DEBUG" << "OBJECT" << key);
}
RedisRequest& RedisRequest::debug_segfault() { return emit(W() << "DEBUG" << "SEGFAULT"); }
RedisRequest& RedisRequest::flushall() { return emit(W() << "FLUSHALL"); }
RedisRequest& RedisRequest::flushdb() { return emit(W() << "FLUSHDB"); }
RedisRequest& RedisRequest::info() { return emit(W() << "INFO"); }
RedisRequest& RedisRequest::info(const std::string& section) { return emit(W() << "INFO" << section); }
RedisRequest& RedisRequest::lastsave() { return emit(W() << "LASTSAVE"); }
RedisRequest& RedisRequest::monitor() { return emit(W() << "MONITOR"); }
RedisRequest& RedisRequest::role() { return emit(W() << "ROLE"); }
RedisRequest& RedisRequest::save() { return emit(W() << "SAVE"); }
RedisRequest& RedisRequest::shutdown() { return emit(W() << "SHUTDOWN"); }
// save is appended unchanged as the single word after SHUTDOWN.
RedisRequest& RedisRequest::shutdown(const std::string& save) { return emit(W() << "SHUTDOWN" << save); }
RedisRequest& RedisRequest::slaveof(const std::string& host, int port) {
    // The host is sent as text and the port through the int overload.
    return emit(W() << "SLAVEOF" << host << port);
}
RedisRequest& RedisRequest::slowlog(std::string subcommand) {
    return emit(W() << "SLOWLOG" << subcommand);
}
// The subcommand is taken by value but appended like the other string arguments, and the optional
// argument follows it.
RedisRequest& RedisRequest::slowlog(std::string subcommand, const std::string& argument) {
    return emit(W() << "SLOWLOG" << subcommand << argument);
}
RedisRequest& RedisRequest::sync() { return emit(W() << "SYNC"); }
RedisRequest& RedisRequest::time() { return emit(W() << "TIME"); }

// --- cluster --------------------------------------------------------------------------

RedisRequest& RedisRequest::cluster_addslots(const strings& slots) {
    // Slot numbers arrive as strings and are flattened after CLUSTER ADDSLOTS in the order given.
    return emit(W() << "CLUSTER" << "ADDSLOTS" << slots);
}
RedisRequest& RedisRequest::cluster_count_failure_reports(const std::string& node_id) {
    return emit(W() << "CLUSTER" << "COUNT-FAILURE-REPORTS" << node_id);
}
RedisRequest& RedisRequest::cluster_countkeysinslot(const std::string& slot) {
    return emit(W() << "CLUSTER" << "COUNTKEYSINSLOT" << slot);
}
RedisRequest& RedisRequest::cluster_delslots(const strings& slots) {
    return emit(W() << "CLUSTER" << "DELSLOTS" << slots);
}
RedisRequest& RedisRequest::cluster_failover() { return emit(W() << "CLUSTER" << "FAILOVER"); }
RedisRequest& RedisRequest::cluster_failover(const std::string& mode) {
    return emit(W() << "CLUSTER" << "FAILOVER" << mode);
}
RedisRequest& RedisRequest::cluster_forget(const std::string& node_id) {
    return emit(W() << "CLUSTER" << "FORGET" << node_id);
}
RedisRequest& RedisRequest::cluster_getkeysinslot(const std::string& slot, int count) {
    // The slot is passed as text and the count as an int, in that order.
    return emit(W() << "CLUSTER" << "GETKEYSINSLOT" << slot << count);
}
RedisRequest& RedisRequest::cluster_info() { return emit(W() << "CLUSTER" << "INFO"); }
RedisRequest& RedisRequest::cluster_keyslot(const std::string& key) {
    return emit(W() << "CLUSTER" << "KEYSLOT" << key);
}
RedisRequest& RedisRequest::cluster_meet(const std::string& ip, int port) {
    // The address is sent as text, then the port as an int.
    return emit(W() << "CLUSTER" << "MEET" << ip << port);
}
RedisRequest& RedisRequest::cluster_nodes() { return emit(W() << "CLUSTER" << "NODES"); }
RedisRequest& RedisRequest::cluster_replicate(const std::string& node_id) {
    return emit(W() << "CLUSTER" << "REPLICATE" << node_id);
}
RedisRequest& RedisRequest::cluster_reset() { return emit(W() << "CLUSTER" << "RESET"); }
RedisRequest& RedisRequest::cluster_reset(const std::string& mode) {
    return emit(W() << "CLUSTER" << "RESET" << mode);
}
RedisRequest& RedisRequest::cluster_saveconfig() { return emit(W() << "CLUSTER" << "SAVECONFIG"); }
RedisRequest& RedisRequest::cluster_set_config_epoch(const std::string& epoch) {
    return emit(W() << "CLUSTER" << "SET-CONFIG-EPOCH" << epoch);
}
RedisRequest& RedisRequest::cluster_setslot(const std::string& slot, const std::string& mode) {
    // The two setslot forms differ only in the trailing node id, which is sent only by the
    // three-argument form.
    return emit(W() << "CLUSTER" << "SETSLOT" << slot << mode);
}
RedisRequest& RedisRequest::cluster_setslot(const std::string& slot, const std::string& mode,
                                            const std::string& node_id) {
    return emit(W() << "CLUSTER" << "SETSLOT" << slot << mode << node_id);
}
RedisRequest& RedisRequest::cluster_slaves(const std::string& node_id) {
    return emit(W() << "CLUSTER" << "SLAVES" << node_id);
}
RedisRequest& RedisRequest::cluster_slots() { return emit(W() << "CLUSTER" << "SLOTS"); }
// READONLY and READWRITE take no arguments and send one word each.
RedisRequest& RedisRequest::readonly() { return emit(W() << "READONLY"); }
RedisRequest& RedisRequest::readwrite() { return emit(W() << "READWRITE"); }

}  // namespace redis
}  // namespace rpc
}  // namespace kel
