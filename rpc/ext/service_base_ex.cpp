/*
 * Implements the JSON side of ServiceBaseEx: descriptors marked kMessageJson with empty type
 * names, call_method forms that hand JSON values to the same router the protobuf forms use, and
 * saved JSON calls kept as ClosureDataEx in the base's m_closures table. save_closure inserts
 * under m_closure_mutex; the execution_closure forms later find the entry by key, fill its
 * response or error, run its closure while still holding that lock, and erase it on the last
 * answer or on any error.
 */
#include "rpc/ext/service_base_ex.h"

#include <cassert>

namespace kel {
namespace rpc {

bool ServiceBaseEx::add_method_desc_json(const std::string& name,
                                         MethodDescriptor::MethodType method_type) {
    return add_method_desc(name, method_type, std::string(), std::string(), std::string(),
                           MethodDescriptor::kMessageJson);
}

bool ServiceBaseEx::call_method(const std::string& method, JsonPtr request, JsonPtr response,
                                JsonPtr error, ClosurePtr closure) {
    return m_router->call(method, std::move(request), std::move(response), std::move(error),
                          std::move(closure));
}

bool ServiceBaseEx::call_method(const std::string& method, JsonPtr request, JsonPtr response,
                                JsonPtr error, LastPtr last, ClosurePtr closure) {
    return m_router->call(method, std::move(request), std::move(response), std::move(error),
                          std::move(last), std::move(closure));
}

bool ServiceBaseEx::call_method(const std::string& method, JsonPtr request) {
    return m_router->call(method, std::move(request));
}

bool ServiceBaseEx::save_closure(const std::string& key, const JsonPtr& rsp, const JsonPtr& error,
                                 std::shared_ptr<bool> last, std::shared_ptr<Closure> closure) {
    assert(error);
    assert(rsp);
    auto data = std::make_shared<ClosureDataEx>();
    data->closure = std::move(closure);
    data->last = std::move(last);
    data->json_rsp = rsp;
    data->json_error = error;
    // The lock covers only the insert; emplace leaves an existing key untouched, so a duplicate
    // key returns false and the new closure is dropped without running.
    std::lock_guard<std::mutex> lock(m_closure_mutex);
    return m_closures.emplace(key, std::move(data)).second;
}

bool ServiceBaseEx::execution_closure(const std::string& key, nlohmann::json* value, bool last) {
    std::lock_guard<std::mutex> lock(m_closure_mutex);
    auto it = m_closures.find(key);
    if (it == m_closures.end()) {
        return false;
    }
    // The table also holds protobuf ClosureData entries; the cast tells them apart, and a protobuf
    // entry under this key is reported as unknown and left in place.
    auto* data = dynamic_cast<ClosureDataEx*>(it->second.get());
    if (data == nullptr) {
        return false;
    }
    // Set before the closure runs, so the answer it sends carries this call's last flag.
    if (data->last) {
        *data->last = last;
    }
    if (data->json_rsp) {
        assert(value != nullptr);
        *data->json_rsp = *value;
        // A non-last answer reruns the same closure over the overwritten response and keeps the
        // entry for further answers.
        data->closure->run();
    }
    if (last) {
        m_closures.erase(it);
    }
    return true;
}

bool ServiceBaseEx::execution_closure(const std::string& key, nlohmann::json* error) {
    const int code = error->at("code").get<int>();
    const std::string text = error->at("message").get<std::string>();
    return execution_closure(key, code, text);
}

bool ServiceBaseEx::execution_closure(const std::string& key, int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_closure_mutex);
    auto it = m_closures.find(key);
    if (it == m_closures.end()) {
        return false;
    }
    auto* data = dynamic_cast<ClosureDataEx*>(it->second.get());
    if (data == nullptr) {
        return false;
    }
    assert(data->json_error);
    (*data->json_error)["code"] = code;
    (*data->json_error)["message"] = text;
    // An error always ends the call: last is forced to true and the entry is erased whatever
    // answers came before.
    if (data->last) {
        *data->last = true;
    }
    data->closure->run();
    m_closures.erase(it);
    return true;
}

}  // namespace rpc
}  // namespace kel
