// Entry point and registration of the Python module kel_rpc.

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <pybind11/pybind11.h>

#include "core/log/console.h"
#include "pykel/rpc/py_callback.h"
#include "pykel/rpc/py_rpc_call_helper.h"
#include "pykel/rpc/py_rpc_client.h"
#include "pykel/rpc/py_rpc_server.h"
#include "pykel/rpc/version_check.h"
#include "rpc/authenticator/authenticator.h"
#include "rpc/authenticator/gateway_authenticator.h"
#include "rpc/codec/gateway/gateway_client_codec.h"
#include "rpc/client/client.h"
#include "rpc/client/client_channel.h"
#include "rpc/codec/common/client_codec.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace py = pybind11;

namespace pykel {
namespace rpc {
namespace {

// Python-visible interpreter-lock guards. Python code always runs with the
// lock held, so a guard made from Python has nothing to do: an acquire is
// already satisfied, and a real release would leave the interpreter running
// without its lock. Both are therefore inert.
struct GilScopedAcquire {};
// Neither struct has members or a destructor with any effect, so making, keeping or dropping one
// from Python never touches the interpreter lock.
struct GilScopedRelease {};

// Binds each enumeration as a Python enum class without export_values, so a member is reached
// through its class, as CommunicationType.kCommunicationTcp, and not as a module attribute.
// Setters that take these types accept only the members: pybind11 does not turn a plain int into
// them implicitly, so passing 1 raises TypeError.
void register_enums(py::module_& m) {
    // module_local keeps this registration private to this extension, so another module that binds
    // the same C++ enum does not clash with it at import.
    py::enum_<kel::rpc::CommunicationType>(m, "CommunicationType", py::module_local())
        .value("kCommunicationTcp", kel::rpc::kCommunicationTcp)
        .value("kCommunicationUdp", kel::rpc::kCommunicationUdp)
        .value("kCommunicationSsl", kel::rpc::kCommunicationSsl)
        .value("kCommunicationIpc", kel::rpc::kCommunicationIpc)
        .value("kCommunicationInproc", kel::rpc::kCommunicationInproc)
        .value("kCommunicationUds", kel::rpc::kCommunicationUds)
        .value("kCommunicationKcp", kel::rpc::kCommunicationKcp);

    py::enum_<kel::rpc::ProtocolType>(m, "ProtocolType", py::module_local())
        .value("kProtocolDefault", kel::rpc::kProtocolDefault)
        .value("kProtocolHttp", kel::rpc::kProtocolHttp)
        .value("kProtocolHttpInner", kel::rpc::kProtocolHttpInner)
        .value("kProtocolRedis", kel::rpc::kProtocolRedis)
        .value("kProtocolDefaultJson", kel::rpc::kProtocolDefaultJson)
        .value("kProtocolMemcache", kel::rpc::kProtocolMemcache)
        .value("kProtocolDummy", kel::rpc::kProtocolDummy)
        .value("kProtocolWs", kel::rpc::kProtocolWs)
        .value("kProtocolGateway", kel::rpc::kProtocolGateway)
        .value("kProtocolGrpc", kel::rpc::kProtocolGrpc)
        .value("kProtocolMysql", kel::rpc::kProtocolMysql)
        .value("kProtocolDynamicLoad", kel::rpc::kProtocolDynamicLoad)
        .value("kProtocolDynamic", kel::rpc::kProtocolDynamic);

    py::enum_<kel::rpc::CompressType>(m, "CompressType", py::module_local())
        .value("kCompressUndefined", kel::rpc::kCompressUndefined)
        .value("kCompressSnappy", kel::rpc::kCompressSnappy)
        .value("kCompressZlib", kel::rpc::kCompressZlib)
        .value("kCompressGzip", kel::rpc::kCompressGzip)
        .value("kCompressLz4", kel::rpc::kCompressLz4)
        .value("kCompressNormal", kel::rpc::kCompressNormal);

    py::enum_<kel::rpc::CallProtocolType>(m, "CallProtocolType", py::module_local())
        .value("kCallProtocolNoLimit", kel::rpc::kCallProtocolNoLimit)
        .value("kCallProtocolDefault", kel::rpc::kCallProtocolDefault)
        .value("kCallProtocolHttp", kel::rpc::kCallProtocolHttp)
        .value("kCallProtocolHttpInner", kel::rpc::kCallProtocolHttpInner)
        .value("kCallProtocolDefaultJson", kel::rpc::kCallProtocolDefaultJson)
        .value("kCallProtocolWs", kel::rpc::kCallProtocolWs)
        .value("kCallProtocolGateway", kel::rpc::kCallProtocolGateway)
        .value("kCallProtocolGrpc", kel::rpc::kCallProtocolGrpc);

    // kLoadBalanceRoundRobin is also the default load_balance of the Client wrapper, so a caller
    // who omits that argument gets round robin.
    py::enum_<kel::rpc::LoadBalanceType>(m, "LoadBalanceType", py::module_local())
        .value("kLoadBalanceUndefined", kel::rpc::kLoadBalanceUndefined)
        .value("kLoadBalanceRoundRobin", kel::rpc::kLoadBalanceRoundRobin)
        .value("kLoadBalanceConsistentHash", kel::rpc::kLoadBalanceConsistentHash)
        .value("kLoadBalanceCustomAlwayCall", kel::rpc::kLoadBalanceCustomAlwayCall)
        .value("kLoadBalanceWeightedRoundRobin", kel::rpc::kLoadBalanceWeightedRoundRobin)
        .value("kLoadBalanceRandomized", kel::rpc::kLoadBalanceRandomized)
        .value("kLoadBalanceLeastActive", kel::rpc::kLoadBalanceLeastActive);

    py::enum_<kel::rpc::SerializeType>(m, "SerializeType", py::module_local())
        .value("kSerializeUndefined", kel::rpc::kSerializeUndefined)
        .value("kSerializeProtobuf", kel::rpc::kSerializeProtobuf)
        .value("kSerializeJson", kel::rpc::kSerializeJson)
        .value("kSerializeMsgpack", kel::rpc::kSerializeMsgpack);

    py::enum_<kel::rpc::EncryptionType>(m, "EncryptionType", py::module_local())
        .value("kEncryptionUndefined", kel::rpc::kEncryptionUndefined)
        .value("kEncryptionDes", kel::rpc::kEncryptionDes)
        .value("kEncryptionRsa", kel::rpc::kEncryptionRsa)
        .value("kEncryptionAes", kel::rpc::kEncryptionAes)
        .value("kEncryptionNormal", kel::rpc::kEncryptionNormal)
        .value("kEncryptionBase64", kel::rpc::kEncryptionBase64)
        .value("kEncryptionRsaBase64", kel::rpc::kEncryptionRsaBase64)
        .value("kEncryptionDesBase64", kel::rpc::kEncryptionDesBase64)
        .value("kEncryptionAesBase64", kel::rpc::kEncryptionAesBase64);
}

// Endpoint and Option name Message as their base, so Message must be registered first, since
// pybind11 rejects a base type it does not know. All three use shared_ptr holders because a
// derived class must use its base's holder type.
void register_messages(py::module_& m) {
    using kel::rpc::Endpoint;
    using kel::rpc::Option;

    // No constructor is bound, so Python cannot make a bare Message; the class serves only as the
    // common base that lets Endpoint and Option pass where a Message is expected.
    py::class_<google::protobuf::Message, std::shared_ptr<google::protobuf::Message>>(
        m, "Message", py::module_local());

    // `default_instance` is an ordinary method without parameters: called on
    // the class it works, called through an instance it gets the instance
    // as an extra argument and is refused with TypeError.
    py::class_<Endpoint, google::protobuf::Message, std::shared_ptr<Endpoint>>(
        m, "Endpoint", py::module_local())
        .def(py::init<>())
        .def("default_instance", []() { return Endpoint(Endpoint::default_instance()); })
        .def("set_communication_type",
             [](Endpoint& e, kel::rpc::CommunicationType v) { e.set_communication_type(v); })
        .def("set_ip", [](Endpoint& e, const std::string& v) { e.set_ip(v); })
        .def("set_host", [](Endpoint& e, const std::string& v) { e.set_host(v); })
        .def("set_port", [](Endpoint& e, int32_t v) { e.set_port(v); })
        .def("set_protocol", [](Endpoint& e, kel::rpc::ProtocolType v) { e.set_protocol(v); })
        .def("set_stub_channel_num", [](Endpoint& e, int32_t v) { e.set_stub_channel_num(v); })
        .def("set_is_multi_bind", [](Endpoint& e, bool v) { e.set_is_multi_bind(v); })
        .def("set_required_auth", [](Endpoint& e, bool v) { e.set_required_auth(v); });

    // Each setter writes one protobuf field of the object it is called on. default_instance copies
    // the default instance and returns the copy by value, so setting fields on the result never
    // touches the shared default. An int32_t setter given a Python int outside the 32-bit range
    // raises TypeError instead of truncating it.
    py::class_<Option, google::protobuf::Message, std::shared_ptr<Option>>(m, "Option",
                                                                           py::module_local())
        .def(py::init<>())
        .def("default_instance", []() { return Option(Option::default_instance()); })
        .def("set_always_service_available",
             [](Option& o, bool v) { o.set_always_service_available(v); })
        .def("set_compress", [](Option& o, kel::rpc::CompressType v) { o.set_compress(v); })
        .def("set_call_proto",
             [](Option& o, kel::rpc::CallProtocolType v) { o.set_call_proto(v); })
        .def("set_load_balance",
             [](Option& o, kel::rpc::LoadBalanceType v) { o.set_load_balance(v); })
        .def("set_channel_key", [](Option& o, const std::string& v) { o.set_channel_key(v); })
        .def("set_broadcast_topic",
             [](Option& o, const std::string& v) { o.set_broadcast_topic(v); })
        .def("set_tracing_key", [](Option& o, const std::string& v) { o.set_tracing_key(v); })
        .def("set_authentication_data",
             [](Option& o, const std::string& v) { o.set_authentication_data(v); })
        .def("set_forward_service_name",
             [](Option& o, const std::string& v) { o.set_forward_service_name(v); })
        .def("set_channel_key_not_reused",
             [](Option& o, bool v) { o.set_channel_key_not_reused(v); })
        .def("set_open_dyeing", [](Option& o, bool v) { o.set_open_dyeing(v); })
        .def("set_open_tracing", [](Option& o, bool v) { o.set_open_tracing(v); })
        .def("set_relay_mode", [](Option& o, bool v) { o.set_relay_mode(v); })
        .def("set_timeout_interval", [](Option& o, int32_t v) { o.set_timeout_interval(v); })
        .def("set_channel_index", [](Option& o, int32_t v) { o.set_channel_index(v); })
        .def("set_no_name_service", [](Option& o, bool v) { o.set_no_name_service(v); })
        .def("set_serialize_type",
             [](Option& o, kel::rpc::SerializeType v) { o.set_serialize_type(v); })
        .def("set_is_blocked", [](Option& o, bool v) { o.set_is_blocked(v); })
        .def("set_service_type", [](Option& o, int32_t v) { o.set_service_type(v); })
        .def("set_disable_verbose_log", [](Option& o, bool v) { o.set_disable_verbose_log(v); })
        .def("set_encryption_type",
             [](Option& o, kel::rpc::EncryptionType v) { o.set_encryption_type(v); })
        .def("set_packet_type", [](Option& o, int32_t v) { o.set_packet_type(v); })
        .def("set_is_short_connection", [](Option& o, bool v) { o.set_is_short_connection(v); })
        .def("set_retry_count", [](Option& o, int32_t v) { o.set_retry_count(v); });
}

// Authenticator and ClientCodec get no constructor: they exist so that a GatewayAuthenticator
// passes where an Authenticator is expected, as in the Client's auth argument, and so that codec
// objects have a Python type.
void register_channel_classes(py::module_& m) {
    py::class_<kel::rpc::Authenticator, std::shared_ptr<kel::rpc::Authenticator>>(
        m, "Authenticator", py::module_local());
    // set_auth_data takes keywords and may omit version, which then arrives empty; the other three
    // setters are bound without argument names, so Python passes their arguments by position.
    py::class_<kel::rpc::GatewayAuthenticator, kel::rpc::Authenticator,
               std::shared_ptr<kel::rpc::GatewayAuthenticator>>(m, "GatewayAuthenticator",
                                                                py::module_local())
        .def(py::init<>())
        .def("set_auth_data", &kel::rpc::GatewayAuthenticator::set_auth_data, py::arg("type_name"),
             py::arg("auth_data"), py::arg("service_name"), py::arg("method_name"),
             py::arg("version") = "")
        .def("set_encryption_key", &kel::rpc::GatewayAuthenticator::set_encryption_key)
        .def("set_default_passwd", &kel::rpc::GatewayAuthenticator::set_default_passwd)
        .def("set_passwd", &kel::rpc::GatewayAuthenticator::set_passwd);

    py::class_<kel::rpc::ClientCodec, std::shared_ptr<kel::rpc::ClientCodec>>(
        m, "ClientCodec", py::module_local());
    // With no constructor bound, Python never makes a GatewayClientCodec itself and gets one only
    // from a bound call that returns it.
    py::class_<kel::rpc::GatewayClientCodec, kel::rpc::ClientCodec,
               std::shared_ptr<kel::rpc::GatewayClientCodec>>(m, "GatewayClientCodec",
                                                              py::module_local())
        .def("set_protocol_head", &kel::rpc::GatewayClientCodec::set_protocol_head);

    // A channel reaches Python as the argument of the channel-creation
    // callback; its Python object shares the channel while Python holds it.
    py::class_<kel::rpc::ClientChannel, std::shared_ptr<kel::rpc::ClientChannel>>(
        m, "ClientChannel", py::module_local())
        .def("get_codec", [](kel::rpc::ClientChannel& channel) { return channel.codec(); });

    // Bound with neither constructor nor methods and marked final: Python can hold such an object
    // and pass it on, but can neither make one nor subclass it.
    py::class_<kel::rpc::Client, std::shared_ptr<kel::rpc::Client>>(
        m, "kel_rpc_client", py::module_local(), py::is_final());
}

void register_wrappers(py::module_& m) {
    // auth defaults to None, which reaches the constructor as an empty pointer. get uses the
    // reference policy, so the Python object it yields owns nothing and must not be used after the
    // Client it came from is gone.
    py::class_<Client, std::shared_ptr<Client>>(m, "Client", py::module_local())
        .def(py::init<const std::string&, bool, int, int, kel::rpc::LoadBalanceType,
                      const std::shared_ptr<kel::rpc::Authenticator>&>(),
             py::arg("name"), py::arg("need_ns") = true, py::arg("channel_num") = 1,
             py::arg("blocked_channel_index") = 0,
             py::arg("load_balance") = kel::rpc::kLoadBalanceRoundRobin,
             py::arg("auth") = py::none())
        .def("get", &Client::get, py::return_value_policy::reference)
        .def("append_endpoint", &Client::append_endpoint)
        .def("subscribe", &Client::subscribe)
        .def("unsubscribe", &Client::unsubscribe)
        .def("register_cb", &Client::register_cb)
        .def("unregister_cb", &Client::unregister_cb)
        .def("set_used_verbose_log", &Client::set_used_verbose_log)
        .def("sync_auth", &Client::sync_auth, py::arg("ep") = kel::rpc::Endpoint())
        .def("set_on_create_channel", &Client::set_on_create_channel);

    // Server keeps pybind11's default unique holder, so its Python object alone owns it and it
    // cannot be shared as a shared_ptr; every argument of start except conf may be left out.
    py::class_<Server>(m, "Server", py::module_local())
        .def(py::init<const std::string&>(), py::arg("instance_name") = "")
        .def("add_client", &Server::add_client, py::arg("stub"), py::arg("is_special") = false)
        .def("add_service", &Server::add_service)
        .def("set_log_dir", &Server::set_log_dir, py::arg("is_console_log") = true,
             py::arg("log_dir") = "")
        .def("set_disable_client_multi_thread_cb", &Server::set_disable_client_multi_thread_cb,
             py::arg("flag"))
        .def("set_disable_service_multi_thread_cb", &Server::set_disable_service_multi_thread_cb,
             py::arg("flag"))
        .def("start", &Server::start, py::arg("conf"), py::arg("is_auto_set_ps") = false,
             py::arg("is_auto_set_ns") = false)
        .def("wait", &Server::wait)
        .def("subscribe", &Server::subscribe, py::arg("topic"), py::arg("group_id") = "")
        .def("unsubscribe", &Server::unsubscribe, py::arg("topic"), py::arg("group_id") = "")
        .def("register_cb", &Server::register_cb)
        .def("unregister_cb", &Server::unregister_cb);
}

}  // namespace

// Fills the module in a fixed order: console setup, the lock placeholders and free functions, the
// exception translator, the bound types, and last the exit hook. If any step throws, the module is
// left half built, and PyInit_kel_rpc then discards it and reports ImportError.
void pybind11_init_kel_rpc(py::module_& m) {
    m.doc() = "pykel doc...";
    // Console lines are coloured only for a terminal, and never under NO_COLOR
    // (a non-empty value); a Python program's piped or captured output stays
    // plain text.
    const char* no_color = std::getenv("NO_COLOR");
    // Checked once at import, so redirecting stdout or changing NO_COLOR later has no effect. For
    // example, stdout piped to a file makes isatty return 0, giving plain output, while a terminal
    // with NO_COLOR set to an empty string keeps colour.
    kel::util::Console::set_enabled(::isatty(STDOUT_FILENO) == 1 &&
                                    (no_color == nullptr || *no_color == '\0'));

    py::class_<GilScopedAcquire>(m, "gil_scoped_acquire", py::module_local()).def(py::init<>());
    py::class_<GilScopedRelease>(m, "gil_scoped_release", py::module_local()).def(py::init<>());

    // Named for help(), passed by position only.
    m.def("json_call_wait", &json_call_wait, py::arg("service"), py::arg("method"),
          py::arg("json_text"), py::arg("option"), py::arg("endpoint"), py::pos_only());
    // encrypt_special's std::string result becomes a Python str by pybind11's strict UTF-8
    // decoding. decrypt_special instead builds its str itself with surrogate escapes, so arbitrary
    // plaintext bytes never raise here.
    m.def("encrypt_special", &encrypt_special, py::arg("text"), py::pos_only());
    m.def("decrypt_special", &decrypt_special, py::arg("text"), py::pos_only());

    // Every std::exception that leaves a bound call becomes RuntimeError with
    // its text. Local translators run before the library's own, so its typed
    // errors arrive as RuntimeError too; a Python error carried back from a
    // Python callable keeps its type.
    py::register_local_exception_translator([](std::exception_ptr p) {
        // A local translator handles only exceptions thrown from this module's own bindings. An
        // exception that is not a std::exception matches neither handler below and leaves the
        // translator, so pybind11's later translators deal with it.
        try {
            // Rethrowing a null exception_ptr is undefined, so a null one is passed over without
            // setting any error.
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (py::error_already_set& e) {
            // error_already_set derives from std::exception, so it must be caught first or it
            // would turn into RuntimeError. restore makes the saved Python error, with its type
            // and traceback, the current one again.
            e.restore();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    });

    // The order is required: Endpoint and Option need Message, and each Gateway type needs its
    // base. The Client wrapper's defaults for load_balance and sync_auth's ep are also converted
    // to Python objects when they are defined, which fails unless LoadBalanceType and Endpoint are
    // already bound.
    register_enums(m);
    register_messages(m);
    register_channel_classes(m);
    register_wrappers(m);

    // Stored callables must not run or be released once the interpreter
    // ends: framework threads outlive it, and the server is destroyed only
    // at process exit.
    py::module_::import("atexit").attr("register")(py::cpp_function(&mark_python_ending));
}

}  // namespace rpc
}  // namespace pykel

// The symbol the interpreter looks up. The version check comes first and
// uses only calls every CPython 3 offers, so an interpreter of another
// release gets a clear ImportError instead of a crash.
extern "C" PYBIND11_EXPORT PyObject* PyInit_kel_rpc() {
    // Adjacent literals join into one major.minor string of the headers the module was built
    // against, for example "3.12" for 3.12 headers.
    static const char compiled[] =
        PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    // The running interpreter's version text begins with its full version number, for example
    // "3.12.1", followed by build details.
    const char* running = Py_GetVersion();
    if (!pykel::rpc::is_compatible_python(compiled, running)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the "
                     "interpreter version is incompatible: %s.",
                     compiled, running);
        // Returning null with an error set is how an init function reports failure; the import
        // statement then raises that ImportError.
        return nullptr;
    }
    // Sets up pybind11's internal type registry before any binding is made, as PYBIND11_MODULE
    // does at the same point.
    pybind11::detail::get_internals();
    // The interpreter keeps a pointer to this definition for the module's whole life, so it needs
    // static storage; create_extension_module fills in its fields.
    static PyModuleDef module_def;
    auto m = pybind11::module_::create_extension_module("kel_rpc", nullptr, &module_def);
    // `m` holds two references: one goes back to the interpreter, the other
    // ends with `m`. A failed registration drops both.
    try {
        // Registration runs after m exists, so any exception it throws is caught here, and m is
        // released before the failure is reported.
        pykel::rpc::pybind11_init_kel_rpc(m);
        return m.ptr();
    } catch (pybind11::error_already_set& e) {
        // Both branches turn the failure into ImportError carrying the original message, so a
        // broken registration surfaces at import and not on first use; the original Python
        // exception type is not kept.
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    m.dec_ref();
    return nullptr;
}
