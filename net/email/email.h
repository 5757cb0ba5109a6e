#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kel {
namespace net {
namespace email {

// One MIME part of a mail (an attachment): header lines, written in
// ascending order of their names, and the body text. Built by one thread and
// then only read.
class EMailEntity {
public:
    // An attachment part for the file at `path`: Base64 body (lines of 76
    // characters) and the three headers naming the file. An unreadable file
    // gives the headers and an empty body, after a warning line. Never null.
    static std::shared_ptr<EMailEntity> create_attach(const std::string& path);

    // Sets the header, replacing an earlier value of the same name.
    void add_header(const std::string& name, const std::string& value);
    // The header's value, or `default_value` when the part has none.
    std::string get_header(const std::string& name, const std::string& default_value) const;
    const std::map<std::string, std::string>& headers() const { return m_headers; }

    void set_content(const std::string& content) { m_content = content; }
    const std::string& content() const { return m_content; }

    // "name: value" CR LF per header, an empty line, the content, CR LF.
    std::string to_string() const;

private:
    std::map<std::string, std::string> m_headers;
    std::string m_content;
};

// A mail: the sender with the password of its account, the subject, the HTML
// content, the To, Cc and Bcc recipients and the attached parts. Addresses
// are plain texts without angle brackets or display names. Built by one
// thread and then only read.
class EMail {
public:
    static std::shared_ptr<EMail> create(const std::string& from, const std::string& passwd,
                                         const std::string& subject, const std::string& content,
                                         const std::vector<std::string>& to, const std::vector<std::string>& cc,
                                         const std::vector<std::string>& bcc);

    // Appends the part (shared, not copied).
    void add_entity(std::shared_ptr<EMailEntity> entity);

    const std::string& from() const { return m_from; }
    const std::string& passwd() const { return m_passwd; }
    const std::string& subject() const { return m_subject; }
    const std::string& content() const { return m_content; }
    const std::vector<std::string>& to() const { return m_to; }
    const std::vector<std::string>& cc() const { return m_cc; }
    const std::vector<std::string>& bcc() const { return m_bcc; }
    const std::vector<std::shared_ptr<EMailEntity>>& entities() const { return m_entities; }

private:
    std::string m_from;
    std::string m_passwd;
    std::string m_subject;
    std::string m_content;
    std::vector<std::string> m_to;
    std::vector<std::string> m_cc;
    std::vector<std::string> m_bcc;
    std::vector<std::shared_ptr<EMailEntity>> m_entities;
};

// The text after the last "/" of `path`; the whole path when it has none.
std::string Basename(const std::string& path);

}  // namespace email
}  // namespace net
}  // namespace kel
