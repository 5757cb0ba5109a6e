/*
 * Keeps a service's method registry. add_method_desc stores one descriptor per method name and
 * find_method_by_name looks it up. The generate_* family turns a descriptor's type names into new
 * empty protobuf messages through the generated descriptor pool and message factory. Each
 * shared-pointer overload checks for null and then forwards to its reference overload, and each
 * reference overload first rejects non-protobuf descriptors.
 */
#include "rpc/ext/method_base.h"

#include <stdexcept>

#include <google/protobuf/descriptor.h>

#include "core/log/log.h"

namespace kel {
namespace rpc {

namespace {

// This guard is shared by the three reference overloads. A JSON descriptor has no generated type
// to build, so it stops here with std::logic_error before any name is looked up.
void require_protobuf(const MethodDescriptor& descriptor) {
    if (descriptor.message_type != MethodDescriptor::kMessageProtobuf) {
        throw std::logic_error("this message type is not protobuf");
    }
}

}  // namespace

// The router exists from construction on, so route() in the header's register templates never sees
// a null m_router.
MethodBase::MethodBase() : m_router(std::make_shared<util::function_router>()) {}

MethodBase::~MethodBase() = default;

std::shared_ptr<MethodDescriptor> MethodBase::find_method_by_name(const std::string& name) const {
    auto it = m_methods.find(name);
    return it == m_methods.end() ? nullptr : it->second;
}

bool MethodBase::add_method_desc(const std::string& name, MethodDescriptor::MethodType method_type,
                                 const std::string& req_type_name,
                                 const std::string& rsp_type_name,
                                 const std::string& push_type_name,
                                 MethodDescriptor::MessageType message_type) {
    // The duplicate check comes before anything is built, so a repeated name leaves the map
    // untouched; because of the throw, true is the only value a caller ever gets back.
    if (m_methods.count(name) != 0) {
        util::unified_out::warning_out("register the method(%s) is exist, this operation is invalid",
                                       name.c_str());
        throw std::runtime_error("this operation is invalid");
    }
    auto descriptor = std::make_shared<MethodDescriptor>();
    descriptor->req_type_name = req_type_name;
    descriptor->rsp_type_name = rsp_type_name;
    descriptor->push_type_name = push_type_name;
    descriptor->method_type = method_type;
    descriptor->message_type = message_type;
    m_methods.emplace(name, std::move(descriptor));
    return true;
}

// Static, so code that holds only a type name can build a message without a registry; an empty
// name returns before the pool is searched.
google::protobuf::Message* MethodBase::generate_message(const std::string& type_name) {
    if (type_name.empty()) {
        return nullptr;
    }
    // The lookup wants the full name including the package, which is what type_name<M>() produces;
    // a bare message name gives null.
    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
    if (descriptor == nullptr) {
        return nullptr;
    }
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    // New() allocates a fresh, default-valued message of the prototype's type, and the caller must
    // delete it or wrap it.
    return prototype == nullptr ? nullptr : prototype->New();
}

google::protobuf::Message* MethodBase::generate_message(const MethodDescriptor& descriptor) const {
    require_protobuf(descriptor);
    // For example, a kMethodClosure descriptor whose req_type_name is empty still yields a message
    // here, built from push_type_name.
    const bool alone = descriptor.method_type == MethodDescriptor::kMethodFireForget ||
                       descriptor.method_type == MethodDescriptor::kMethodClosure;
    return generate_message(alone ? descriptor.push_type_name : descriptor.req_type_name);
}

google::protobuf::Message* MethodBase::generate_message(
    const std::shared_ptr<MethodDescriptor>& descriptor) const {
    return descriptor ? generate_message(*descriptor) : nullptr;
}

google::protobuf::Message* MethodBase::generate_response_message(
    const MethodDescriptor& descriptor) const {
    require_protobuf(descriptor);
    return generate_message(descriptor.rsp_type_name);
}

google::protobuf::Message* MethodBase::generate_response_message(
    const std::shared_ptr<MethodDescriptor>& descriptor) const {
    return descriptor ? generate_response_message(*descriptor) : nullptr;
}

google::protobuf::Message* MethodBase::generate_push_message(
    const MethodDescriptor& descriptor) const {
    require_protobuf(descriptor);
    return generate_message(descriptor.push_type_name);
}

google::protobuf::Message* MethodBase::generate_push_message(
    const std::shared_ptr<MethodDescriptor>& descriptor) const {
    return descriptor ? generate_push_message(*descriptor) : nullptr;
}

}  // namespace rpc
}  // namespace kel
