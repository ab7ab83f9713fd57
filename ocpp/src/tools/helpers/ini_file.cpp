/*
 * Holds an INI document in memory as a map of sections, each a map of keys to text values, and
 * converts it from and to a file. load() replaces the whole document and decides whether the file
 * stays bound to it; while it is bound, each accepted set() rewrites that file. Values are kept as
 * text: the constructors format into it, the is...() checks test its form and the to...() methods
 * parse it on each call. There is no locking, so sharing a document between threads needs outside
 * synchronisation.
 */
#include "tools/helpers/ini_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ocpp {
namespace helpers {

namespace {
template <typename T>
std::string streamed(T value) {
    std::stringstream ss;
    ss << value;
    return ss.str();
}

bool isDigit(char c) { return (c >= '0') && (c <= '9'); }
}  // namespace

IniFile::Value::Value() : m_value() {}

IniFile::Value::Value(const Value& copy) : m_value(copy.m_value) {}

// Without this overload a string literal would convert to bool and be stored as "true", since
// pointer to bool ranks above a conversion to std::string.
IniFile::Value::Value(const char* value) : m_value() {
    if (value == nullptr) {
        throw std::logic_error("basic_string: construction from null is not valid");
    }
    m_value = value;
}

IniFile::Value::Value(const std::string& value) : m_value(value) {}

IniFile::Value::Value(bool value) : m_value(value ? "true" : "false") {}

IniFile::Value::Value(int value) : m_value(streamed(value)) {}

IniFile::Value::Value(unsigned int value) : m_value(streamed(value)) {}

// The default stream precision keeps six significant digits: 3.14159265 is stored as 3.14159.
IniFile::Value::Value(double value) : m_value(streamed(value)) {}

IniFile::Value& IniFile::Value::operator=(const Value& copy) {
    m_value = copy.m_value;
    return *this;
}

bool IniFile::Value::isInt() const {
    if (m_value.empty()) {
        return false;
    }
    std::size_t i = (m_value[0] == '-') ? 1u : 0u;
    for (; i < m_value.size(); i++) {
        if (!isDigit(m_value[i])) {
            return false;
        }
    }
    return true;
}

// isInt() is false for empty text, so a first character exists when it is compared.
bool IniFile::Value::isUInt() const { return isInt() && (m_value[0] != '-'); }

// Whole numbers pass too, while exponents do not: "12" and "-1.5" are accepted, "1.2.3" and "1e5"
// are not.
bool IniFile::Value::isFloat() const {
    if (m_value.empty()) {
        return false;
    }
    bool dot = false;
    std::size_t i = (m_value[0] == '-') ? 1u : 0u;
    for (; i < m_value.size(); i++) {
        char c = m_value[i];
        if (c == '.') {
            if (dot) {
                return false;
            }
            dot = true;
        } else if (!isDigit(c)) {
            return false;
        }
    }
    return true;
}

bool IniFile::Value::isBool() const { return (m_value == "true") || (m_value == "false"); }

// Parsing stops at the first character that does not fit and reports nothing: "12ab" gives 12 and
// "ab" gives 0. Call isInt() first where the text may not be a number.
int IniFile::Value::toInt() const { return static_cast<int>(std::strtol(m_value.c_str(), nullptr, 10)); }

unsigned int IniFile::Value::toUInt() const {
    return static_cast<unsigned int>(std::strtoul(m_value.c_str(), nullptr, 10));
}

double IniFile::Value::toFloat() const { return std::strtod(m_value.c_str(), nullptr); }

IniFile::IniFile() : m_path(), m_store_on_change(false), m_data() {}

// The members get their defaults first because load() leaves them untouched when the file cannot
// be opened. That failure is not reported here; the document is then empty and bound to no path.
IniFile::IniFile(const std::string& path, bool store_on_change)
    : m_path(), m_store_on_change(false), m_data() {
    load(path, store_on_change);
}

IniFile::~IniFile() {}

bool IniFile::load(const std::string& path, bool store_on_change) {
    std::ifstream file(path);
    if (!file.is_open()) {
        return false;
    }

    // Cleared only once the file is open, so a failed open keeps the former content, path and
    // flag.
    m_data.clear();
    std::string current;  // keys before the first header go to the empty section
    bool valid = true;
    std::string line;
    while (valid && std::getline(file, line)) {
        if (line.empty() || (line[0] == '#')) {
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                valid = false;
            } else {
                // A one-character line "[" fails the test above, so size() >= 2 here
                current = line.substr(1u, line.size() - 2u);
                // The lookup alone creates the section, so a header without keys is kept. A
                // repeated header continues the earlier section.
                m_data[current];
            }
            continue;
        }
        // Only the first '=' separates: "url=a=b" gives key "url" and value "a=b". Spaces are kept
        // on both sides, and a repeated key takes its last value.
        std::size_t pos = line.find('=');
        if ((pos == std::string::npos) || (pos == 0)) {
            valid = false;
            continue;
        }
        m_data[current][line.substr(0, pos)] = Value(line.substr(pos + 1u));
    }

    if (!valid) {
        // Dropping the path and the flag along with the data keeps a later set() from overwriting
        // the malformed file.
        m_data.clear();
        m_path.clear();
        m_store_on_change = false;
        return false;
    }

    m_store_on_change = store_on_change;
    if (store_on_change) {
        m_path = path;
    } else {
        m_path.clear();
    }
    return true;
}

bool IniFile::store(const std::string& path) const {
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        return false;
    }
    for (const auto& section : m_data) {
        // The unnamed section is written as "[]", which load() reads back as the empty name.
        // Sections and keys come out in hash map order, not in that of the file read.
        file << "[" << section.first << "]\n";
        for (const auto& entry : section.second) {
            file << entry.first << "=" << entry.second.toString() << "\n";
        }
    }
    // A full disk or an I/O error shows only once the buffered text is written
    file.close();
    return !file.fail();
}

bool IniFile::store() const {
    // The path is recorded only by a load with store_on_change, so a document loaded without it
    // needs store(path).
    if (m_path.empty()) {
        return false;
    }
    return store(m_path);
}

IniFile::Value IniFile::get(const std::string& section, const std::string& key,
                            const Value& default_value) const {
    // find() is used because operator[] on the map would add the missing section, which a const
    // method cannot do.
    auto sit = m_data.find(section);
    if (sit == m_data.end()) {
        return default_value;
    }
    auto kit = sit->second.find(key);
    if (kit == sit->second.end()) {
        return default_value;
    }
    return kit->second;
}

bool IniFile::set(const std::string& section, const std::string& key, const Value& value) {
    // A line break would split the entry's line and make the stored file unreadable
    auto holdsNewline = [](const std::string& text) { return text.find('\n') != std::string::npos; };
    if (holdsNewline(section) || holdsNewline(key) || holdsNewline(value.toString())) {
        return false;
    }
    m_data[section][key] = value;
    if (m_store_on_change) {
        store(m_path);
    }
    return true;
}

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> names;
    names.reserve(m_data.size());
    for (const auto& section : m_data) {
        names.push_back(section.first);
    }
    return names;
}

// Returns the keys, not the values; read those with get(). The order is unspecified.
std::vector<std::string> IniFile::operator[](const std::string& section) const {
    std::vector<std::string> keys;
    auto it = m_data.find(section);
    if (it != m_data.end()) {
        keys.reserve(it->second.size());
        for (const auto& entry : it->second) {
            keys.push_back(entry.first);
        }
    }
    return keys;
}

// Does not write the bound file, which keeps its old content until the next set() or store().
void IniFile::clear() { m_data.clear(); }

}  // namespace helpers
}  // namespace ocpp
