// Test peer for the cross-language wire tests: converts between protobuf text
// format and wire bytes for any message of the generated pool. It names no
// generated class, so it also shows that every schema's descriptor is
// registered at start-up by linking alone.
//
//   proto_wire_peer encode <full type name>   text format on stdin -> wire bytes on stdout
//   proto_wire_peer decode <full type name>   wire bytes on stdin -> text format on stdout
//   proto_wire_peer names <file.proto>...     full names of every message of the files
//
// Exit codes: 0 done, 1 bad usage, 2 unknown type or file, 3 text does not parse,
// 4 bytes do not parse, 5 output failed.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <iostream>
#include <iterator>
#include <memory>
#include <string>

namespace {

namespace pb = google::protobuf;

std::string read_stdin() {
    std::cin >> std::noskipws;
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void list_names(const pb::Descriptor* desc) {
    std::cout << desc->full_name() << '\n';
    for (int i = 0; i < desc->nested_type_count(); ++i) {
        list_names(desc->nested_type(i));
    }
}

int names(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(argv[i]);
        if (file == nullptr) {
            std::cerr << "no such file in the generated pool: " << argv[i] << '\n';
            return 2;
        }
        for (int m = 0; m < file->message_type_count(); ++m) {
            list_names(file->message_type(m));
        }
    }
    return std::cout.flush() ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    if (argc >= 2 && std::string(argv[1]) == "names") {
        return names(argc, argv);
    }
    if (argc != 3) {
        std::cerr << "usage: proto_wire_peer encode|decode <full type name> | names <file>...\n";
        return 1;
    }
    const std::string mode = argv[1];
    const pb::Descriptor* desc = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(argv[2]);
    if (desc == nullptr) {
        std::cerr << "no such type in the generated pool: " << argv[2] << '\n';
        return 2;
    }
    std::unique_ptr<pb::Message> msg(pb::MessageFactory::generated_factory()->GetPrototype(desc)->New());
    const std::string input = read_stdin();

    std::string output;
    if (mode == "encode") {
        if (!pb::TextFormat::ParseFromString(input, msg.get())) {
            return 3;
        }
        // Deterministic, so map entries come out in key order on both sides.
        // The streams are scoped: the coded stream trims the text when it ends.
        pb::io::StringOutputStream raw(&output);
        {
            pb::io::CodedOutputStream coded(&raw);
            coded.SetSerializationDeterministic(true);
            if (!msg->SerializeToCodedStream(&coded)) {
                return 5;
            }
        }
    } else if (mode == "decode") {
        if (!msg->ParseFromString(input)) {
            return 4;
        }
        if (!pb::TextFormat::PrintToString(*msg, &output)) {
            return 5;
        }
    } else {
        std::cerr << "unknown mode: " << mode << '\n';
        return 1;
    }
    std::cout.write(output.data(), static_cast<std::streamsize>(output.size()));
    return std::cout.flush() ? 0 : 5;
}
