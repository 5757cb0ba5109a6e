/*
 * Parses an INI file line by line into a map of sections keyed by name, each holding its items in
 * file order, and serves lookups, edits and a rewrite from that map. load() reads through
 * getline(), strips line ends, cuts inline comments at the prefixes in m_flags and carries pending
 * comment text forward to the next section or item. find_item() is the shared lookup behind the
 * getters, has_key() and set_value(). save_as() rebuilds the whole text from the map, so edits
 * reach disk only through save() or save_as(). Sections sit behind unique pointers, so a pointer
 * from get_section() stays valid until that section is deleted, released or reloaded.
 */
#include "core/fs/ini/ini_file.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kel::util::ini {

// Read on every getline() call, so a change takes effect on the next line read.
int INI_BUF_SIZE = 2048;

namespace {

// Called when an allocation in getline() fails; it ends the whole process with exit(-1) instead of
// returning an error code.
void out_of_memory() {
    std::fprintf(stderr, "no enough memory!exit!\n");
    std::exit(-1);
}

// Closes the file on every way out of load.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

// Lines starting with "#" or ";" are comments by default; set_comment_flags() replaces this list,
// and its first entry is the prefix set_value() puts before new comments.
IniFile::IniFile() : m_flags{"#", ";"} {}

IniFile::~IniFile() { release(); }

// Starts with a zeroed buffer of INI_BUF_SIZE bytes. While the text has no line feed and the file
// is neither at end nor in error, the buffer grows so that each further fgets gets INI_BUF_SIZE
// more bytes of room. With 2048, a 3000-character line fills 2047 bytes first; the buffer then
// grows to 4095 and reading continues at offset 2047. A failed first read yields an empty line and
// 0.
int IniFile::getline(std::string& line, FILE* file) {
    size_t size = static_cast<size_t>(INI_BUF_SIZE);
    char* buf = static_cast<char*>(std::calloc(size, 1));
    if (buf == nullptr) {
        out_of_memory();
    }
    if (std::fgets(buf, static_cast<int>(size), file) == nullptr) {
        buf[0] = '\0';
    }
    size_t length = std::strlen(buf);
    while (length > 0 && buf[length - 1] != '\n' && !std::feof(file) && !std::ferror(file)) {
        size = static_cast<size_t>(INI_BUF_SIZE) + length;
        char* bigger = static_cast<char*>(std::realloc(buf, size));
        if (bigger == nullptr) {
            std::free(buf);
            out_of_memory();
        }
        buf = bigger;
        // A failed continued read keeps the text read so far as the line.
        if (std::fgets(buf + length, static_cast<int>(size - length), file) == nullptr) {
            buf[length] = '\0';
            break;
        }
        length = std::strlen(buf);
    }
    // The length counts the line feed, so a blank line still returns 1 and only end of file
    // returns 0, which is what ends the load loop.
    line.assign(buf, length);
    std::free(buf);
    return static_cast<int>(length);
}

// Finds both ends by index and copies the middle; the cast to unsigned char keeps bytes above 127
// valid arguments for isspace.
void IniFile::trim(std::string& s) {
    size_t end = s.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) {
        --end;
    }
    size_t start = 0;
    while (start < end && std::isspace(static_cast<unsigned char>(s[start]))) {
        ++start;
    }
    s = s.substr(start, end - start);
}

// Removes every leading copy of c; a null c leaves the string as it is.
void IniFile::trimleft(std::string& s, char c) {
    if (c == '\0') {
        return;
    }
    size_t start = 0;
    while (start < s.size() && s[start] == c) {
        ++start;
    }
    s.erase(0, start);
}

void IniFile::trimright(std::string& s, char c) {
    size_t end = s.size();
    while (end > 0 && s[end - 1] == c) {
        --end;
    }
    s.resize(end);
}

// Splits at the first occurrence of c, so "a=b=c" gives key "a" and value "b=c". On a 0 result,
// key and value are left untouched.
int IniFile::parse(const std::string& line, std::string& key, std::string& value, char c) {
    if (line.empty()) {
        return 0;
    }
    const size_t pos = line.find(c);
    if (pos == std::string::npos) {
        return 0;
    }
    key = line.substr(0, pos);
    value = line.substr(pos + 1);
    return 1;
}

// Matches each non-empty prefix at the very start of s; load() trims lines first, so indented
// comment lines are recognised.
bool IniFile::is_comment(const std::string& s) const {
    for (const std::string& flag : m_flags) {
        // An empty prefix would make every line a comment; it is not one.
        if (!flag.empty() && s.compare(0, flag.size(), flag) == 0) {
            return true;
        }
    }
    return false;
}

int IniFile::load(const std::string& fname) {
    // Clears the previous content and file name first, so after a failed load only what this call
    // read remains.
    release();
    m_fname = fname;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(fname.c_str(), "r"));
    if (!file) {
        return -1;
    }

    // The nameless section "" exists after every load that opens the file. Keys before the first
    // header go there, and save_as() writes it first without a header.
    auto nameless = std::make_unique<IniSection>();
    // Null after an empty header: key lines there belong to no section and are
    // dropped until the next valid header.
    IniSection* current = nameless.get();
    m_sections.emplace(std::string(), std::move(nameless));

    std::string comment;  // pending comment, taken by the next entry
    std::string line;
    std::string key;
    std::string value;
    while (getline(line, file.get()) > 0) {
        // Line feed first, then carriage return, so both LF and CRLF endings are removed.
        trimright(line, '\n');
        trimright(line, '\r');
        trim(line);

        // For a line that is not a whole-line comment, each prefix found anywhere cuts the line
        // there, and the cut-off tail joins the pending comment with no delimiter. Example: "key=1
        // # one" becomes "key=1 " with pending "# one"; a prefix inside a value cuts it too, so
        // "url=a#b" keeps "a".
        if (!is_comment(line)) {
            const std::string original = line;
            for (const std::string& flag : m_flags) {
                if (flag.empty()) {
                    continue;
                }
                const size_t pos = line.find(flag);
                if (pos != std::string::npos) {
                    line.resize(pos);
                }
            }
            if (line.size() < original.size()) {
                comment.append(original, line.size(), std::string::npos);
            }
        }
        // A second trim removes the spaces left before an inline comment. A line that is now empty
        // is skipped and leaves the pending comment in place.
        trim(line);
        if (line.empty()) {
            continue;
        }

        // A header needs a ']' somewhere, and any text after it is ignored. A missing ']' or an
        // already loaded name ends the load with -1, and the sections read so far are kept.
        if (line[0] == '[') {
            const size_t close = line.find(']');
            if (close == std::string::npos) {
                file.reset();
                std::fprintf(stderr, "No match found]\n");
                return -1;
            }
            std::string name = line.substr(1, close - 1);
            // "[]" is not fatal: current becomes null, so the keys that follow are dropped until
            // the next header, and the pending comment waits for the next entry.
            if (name.empty()) {
                std::fprintf(stderr, "segment is empty\n");
                current = nullptr;
                continue;
            }
            if (m_sections.count(name) != 0) {
                file.reset();
                std::fprintf(stderr, "this segment already exists:%s\n", name.c_str());
                return -1;
            }
            auto section = std::make_unique<IniSection>();
            section->name = name;
            // The new section takes the pending comment, including an inline comment on the header
            // line itself.
            section->comment.swap(comment);
            comment.clear();
            current = section.get();
            m_sections.emplace(std::move(name), std::move(section));
            continue;
        }

        // Whole-line comments keep their prefix and are joined with g_delim, so save_as() can
        // write them back as comment lines.
        if (is_comment(line)) {
            if (comment.empty()) {
                comment = line;
            } else {
                comment.append(g_delim).append(line);
            }
            continue;
        }

        // A line without '=' is reported and skipped. In both branches the pending comment is used
        // up, so it never reaches a later item.
        if (parse(line, key, value, '=') == 1) {
            if (current != nullptr) {
                current->items.push_back(IniItem{key, value, comment});
            }
        } else {
            std::fprintf(stderr, "解析参数失败[%s]\n", line.c_str());
        }
        comment.clear();
    }
    return 0;
}

// Writes to the name stored by the last load(); release() clears that name.
int IniFile::save() { return save_as(m_fname); }

// Builds the whole text in memory before opening the file, so the file is truncated only once the
// text is ready. Sections come in map order by name, the nameless one first and without a header,
// and each comment is written on the lines before its header or item.
int IniFile::save_as(const std::string& fname) {
    std::string text;
    for (const auto& entry : m_sections) {
        const IniSection& section = *entry.second;
        if (!section.comment.empty()) {
            text.append(section.comment).append(g_delim);
        }
        if (!entry.first.empty()) {
            text.append("[").append(entry.first).append("]").append(g_delim);
        }
        for (const IniItem& item : section.items) {
            if (!item.comment.empty()) {
                text.append(item.comment).append(g_delim);
            }
            text.append(item.key).append("=").append(item.value).append(g_delim);
        }
    }

    FILE* file = std::fopen(fname.c_str(), "w");
    if (file == nullptr) {
        return -1;
    }
    // Success needs both a full write count and a clean fclose, because buffered data may only
    // fail to reach the file when it is closed.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    return written && closed ? 0 : -1;
}

// Called by the destructor and by load(). It drops every section, including the nameless one, and
// the stored file name, but keeps the comment prefixes.
void IniFile::release() {
    m_fname.clear();
    m_sections.clear();
}

// Finds only the first item with the key in the section; later duplicates are reached through
// get_values().
IniItem* IniFile::find_item(const std::string& section, const std::string& key) {
    const auto it = m_sections.find(section);
    if (it == m_sections.end()) {
        return nullptr;
    }
    for (IniItem& item : it->second->items) {
        if (item.key == key) {
            return &item;
        }
    }
    return nullptr;
}

int IniFile::get_value(const std::string& section, const std::string& key, std::string& value,
                       std::string& comment) {
    const IniItem* item = find_item(section, key);
    if (item == nullptr) {
        return -1;
    }
    value = item->value;
    comment = item->comment;
    return 0;
}

int IniFile::get_value(const std::string& section, const std::string& key, std::string& value) {
    const IniItem* item = find_item(section, key);
    if (item == nullptr) {
        return -1;
    }
    value = item->value;
    return 0;
}

std::string IniFile::get_string_value(const std::string& section, const std::string& key,
                                      const std::string& default_value) {
    const IniItem* item = find_item(section, key);
    return item != nullptr ? item->value : default_value;
}

// atoi gives 0 for text that does not start with a number, so "abc" returns 0, not the default;
// get_double_value() behaves the same way with atof.
int IniFile::get_int_value(const std::string& section, const std::string& key, int default_value) {
    const IniItem* item = find_item(section, key);
    if (item == nullptr || item->value.empty()) {
        return default_value;
    }
    return std::atoi(item->value.c_str());
}

double IniFile::get_double_value(const std::string& section, const std::string& key,
                                 double default_value) {
    const IniItem* item = find_item(section, key);
    if (item == nullptr || item->value.empty()) {
        return default_value;
    }
    return std::atof(item->value.c_str());
}

// Collects every item with the key in file order, with each comment at the same index. Both
// vectors are cleared first, and -1 means no match.
int IniFile::get_values(const std::string& section, const std::string& key,
                        std::vector<std::string>& values, std::vector<std::string>& comments) {
    values.clear();
    comments.clear();
    const auto it = m_sections.find(section);
    if (it != m_sections.end()) {
        for (const IniItem& item : it->second->items) {
            if (item.key == key) {
                values.push_back(item.value);
                comments.push_back(item.comment);
            }
        }
    }
    return values.empty() ? -1 : 0;
}

int IniFile::get_values(const std::string& section, const std::string& key,
                        std::vector<std::string>& values) {
    std::vector<std::string> comments;
    return get_values(section, key, values, comments);
}

// emplace keeps the first value of a repeated key, matching find_item(). -1 also covers a section
// that exists but has no items.
int IniFile::get_values(const std::string& section, std::map<std::string, std::string>& pairs) {
    pairs.clear();
    const auto it = m_sections.find(section);
    if (it != m_sections.end()) {
        for (const IniItem& item : it->second->items) {
            pairs.emplace(item.key, item.value);
        }
    }
    return pairs.empty() ? -1 : 0;
}

bool IniFile::has_section(const std::string& section) {
    return m_sections.find(section) != m_sections.end();
}

bool IniFile::has_key(const std::string& section, const std::string& key) {
    return find_item(section, key) != nullptr;
}

IniSection* IniFile::get_section(const std::string& section) {
    const auto it = m_sections.find(section);
    return it != m_sections.end() ? it->second.get() : nullptr;
}

// The output comment is cleared even when the section is missing.
int IniFile::get_section_comment(const std::string& section, std::string& comment) {
    comment = "";
    const IniSection* found = get_section(section);
    if (found == nullptr) {
        return -1;
    }
    comment = found->comment;
    return 0;
}

// A non-empty comment gets the first comment prefix glued on, so with the default prefixes "note"
// is stored as "#note". An empty comment clears the item's existing comment. A missing section is
// created, so the result is always 0.
int IniFile::set_value(const std::string& section, const std::string& key,
                       const std::string& value, const std::string& comment) {
    std::string stored;
    if (!comment.empty()) {
        stored = m_flags.empty() ? comment : m_flags.front() + comment;
    }
    auto it = m_sections.find(section);
    if (it == m_sections.end()) {
        auto created = std::make_unique<IniSection>();
        created->name = section;
        it = m_sections.emplace(section, std::move(created)).first;
    }
    for (IniItem& item : it->second->items) {
        if (item.key == key) {
            item.value = value;
            item.comment = stored;
            return 0;
        }
    }
    it->second->items.push_back(IniItem{key, value, stored});
    return 0;
}

// Stores the text as given, with no prefix added, so the caller supplies one if it is to load back
// as a comment. Returns -1 when the section does not exist.
int IniFile::set_section_comment(const std::string& section, const std::string& comment) {
    IniSection* found = get_section(section);
    if (found == nullptr) {
        return -1;
    }
    found->comment = comment;
    return 0;
}

// Erasing "" also removes the nameless section; a later set_value() for it creates it again.
void IniFile::delete_section(const std::string& section) { m_sections.erase(section); }

// Removes only the first item with the key.
void IniFile::delete_key(const std::string& section, const std::string& key) {
    const auto it = m_sections.find(section);
    if (it == m_sections.end()) {
        return;
    }
    auto& items = it->second->items;
    for (auto item = items.begin(); item != items.end(); ++item) {
        if (item->key == key) {
            items.erase(item);
            return;
        }
    }
}

// Dumps the file name, the prefixes and every section with its items to standard output.
void IniFile::print() {
    std::printf("filename:[%s]\n", m_fname.c_str());
    std::printf("m_flags:[");
    for (const std::string& flag : m_flags) {
        std::printf(" %s ", flag.c_str());
    }
    std::printf("]\n");
    for (const auto& entry : m_sections) {
        std::printf("section:[%s]\n", entry.first.c_str());
        std::printf("comment:[%s]\n", entry.second->comment.c_str());
        for (const IniItem& item : entry.second->items) {
            std::printf("    comment:%s\n", item.comment.c_str());
            std::printf("    parm   :%s=%s\n", item.key.c_str(), item.value.c_str());
        }
    }
}

}  // namespace kel::util::ini
