/*
 * Builds mail objects and their MIME parts: create_attach reads a file into a Base64 part with the
 * headers naming it, EMail::create copies the sender, credentials, texts and recipient lists, and
 * to_string renders a part as it is put into the SMTP client's message text.
 */
#include "net/email/email.h"

#include <exception>
#include <utility>

#include "core/crypto/base64.h"
#include "core/fs/file.h"
#include "core/fs/path.h"
#include "core/log/log.h"

namespace kel {
namespace net {
namespace email {

std::shared_ptr<EMailEntity> EMailEntity::create_attach(const std::string& path) {
    auto entity = std::make_shared<EMailEntity>();
    try {
        // A read failure, or one inside encode, lands in the catch below, which leaves the body
        // empty but still adds the headers.
        const std::string data = kel::util::File::read_all_text(kel::util::Path(path));
        // Lines of at most 76 characters, as MIME requires.
        entity->m_content = kel::util::Base64::encode(data, kel::util::Base64::kStandard, true);
    } catch (const std::exception& e) {
        KEL_PLAIN_LOG(2) << "create_attach:" << e.what();
        entity->m_content.clear();
    }
    // Only '/' separates directories here, so 'a/b/c.txt' gives the name 'c.txt' for both headers.
    const std::string name = Basename(path);
    entity->add_header("Content-Type", "application/octet-stream;name=" + name);
    entity->add_header("Content-Transfer-Encoding", "base64");
    entity->add_header("Content-Disposition", "attachment;filename=" + name);
    return entity;
}

void EMailEntity::add_header(const std::string& name, const std::string& value) { m_headers[name] = value; }

std::string EMailEntity::get_header(const std::string& name, const std::string& default_value) const {
    auto it = m_headers.find(name);
    return it == m_headers.end() ? default_value : it->second;
}

// Headers come in the map's ascending name order, so an attachment writes Content-Disposition,
// then Content-Transfer-Encoding, then Content-Type.
std::string EMailEntity::to_string() const {
    std::string text;
    for (const auto& header : m_headers) {
        text += header.first;
        text += ": ";
        text += header.second;
        text += "\r\n";
    }
    text += "\r\n";
    text += m_content;
    text += "\r\n";
    return text;
}

std::shared_ptr<EMail> EMail::create(const std::string& from, const std::string& passwd, const std::string& subject,
                                     const std::string& content, const std::vector<std::string>& to,
                                     const std::vector<std::string>& cc, const std::vector<std::string>& bcc) {
    auto mail = std::make_shared<EMail>();
    mail->m_from = from;
    mail->m_passwd = passwd;
    mail->m_subject = subject;
    mail->m_content = content;
    mail->m_to = to;
    mail->m_cc = cc;
    mail->m_bcc = bcc;
    return mail;
}

void EMail::add_entity(std::shared_ptr<EMailEntity> entity) { m_entities.push_back(std::move(entity)); }

// A path without '/' is returned whole; one ending in '/' gives an empty name.
std::string Basename(const std::string& path) {
    const auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace email
}  // namespace net
}  // namespace kel
