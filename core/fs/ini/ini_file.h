#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fs/ini/ini_section.h"

namespace kel::util::ini {

// Size of the first line buffer and of each enlargement when reading a line.
extern int INI_BUF_SIZE;
// Joins comment lines and ends every output line.
inline constexpr char g_delim[] = "\n";

// Reads an INI text file into memory, answers typed lookups by section and key,
// lets the caller change sections, keys and comments, and writes everything back.
// Section headers are names in square brackets, entries are key=value split at
// the first "=" (nothing trimmed around it), comment lines (prefixes "#" and ";")
// travel with the entry below them, and keys before the first header live in the
// nameless section "". Problems are return codes plus short complaints on
// standard error; nothing is thrown. Owned by its caller; one thread at a time.
class IniFile {
public:
    IniFile();
    ~IniFile();

    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Forgets everything, then parses the file. 0 when the whole file was read,
    // -1 when it cannot be opened or a fatal line is met (what was read before
    // that line stays).
    int load(const std::string& fname);
    // save_as with the file name of the last load.
    int save();
    // Writes the whole content; 0 on success, -1 when the file cannot be opened
    // or written.
    int save_as(const std::string& fname);
    void release();
    std::string get_file_name() const { return m_fname; }

    int get_value(const std::string& section, const std::string& key, std::string& value,
                  std::string& comment);
    int get_value(const std::string& section, const std::string& key, std::string& value);
    std::string get_string_value(const std::string& section, const std::string& key,
                                 const std::string& default_value);
    // atoi of the value; the default when the key is missing or its value empty.
    int get_int_value(const std::string& section, const std::string& key, int default_value);
    // atof of the value; the default when the key is missing or its value empty.
    double get_double_value(const std::string& section, const std::string& key,
                            double default_value);
    int get_values(const std::string& section, const std::string& key,
                   std::vector<std::string>& values, std::vector<std::string>& comments);
    int get_values(const std::string& section, const std::string& key,
                   std::vector<std::string>& values);
    int get_values(const std::string& section, std::map<std::string, std::string>& pairs);
    bool has_section(const std::string& section);
    bool has_key(const std::string& section, const std::string& key);
    IniSection* get_section(const std::string& section);
    int get_section_comment(const std::string& section, std::string& comment);

    // Sets the first item with the key or appends one; a missing section is made.
    // A non-empty comment is stored behind the first comment prefix.
    int set_value(const std::string& section, const std::string& key, const std::string& value,
                  const std::string& comment);
    int set_section_comment(const std::string& section, const std::string& comment);
    void delete_section(const std::string& section);
    void delete_key(const std::string& section, const std::string& key);
    void get_comment_flags(std::vector<std::string>& flags) const { flags = m_flags; }
    void set_comment_flags(const std::vector<std::string>& flags) { m_flags = flags; }
    // A listing of the whole content on standard output.
    void print();

    // One whole line with its line feed; returns its length, 0 at end of file.
    static int getline(std::string& line, FILE* file);
    static void trim(std::string& s);
    static void trimleft(std::string& s, char c);
    static void trimright(std::string& s, char c);
    // Splits at the first `c`: 0 when the line is empty or has none, else 1.
    static int parse(const std::string& line, std::string& key, std::string& value, char c);
    bool is_comment(const std::string& s) const;

private:
    IniItem* find_item(const std::string& section, const std::string& key);

    std::map<std::string, std::unique_ptr<IniSection>> m_sections;
    std::string m_fname;
    std::vector<std::string> m_flags;
};

}  // namespace kel::util::ini
