#ifndef OCPP_HELPERS_INIFILE_H
#define OCPP_HELPERS_INIFILE_H

#include <string>
#include <unordered_map>
#include <vector>

namespace ocpp {
namespace helpers {

/** @brief Document of named sections holding key/value pairs, with a text form */
class IniFile {
public:
    /** @brief Text value with typed views */
    class Value {
    public:
        Value();
        Value(const Value& copy);
        /** @brief A null pointer raises std::logic_error */
        Value(const char* value);
        Value(const std::string& value);
        Value(bool value);
        Value(int value);
        Value(unsigned int value);
        Value(double value);

        Value& operator=(const Value& copy);

        bool operator==(const std::string& value) const { return m_value == value; }
        bool operator!=(const std::string& value) const { return m_value != value; }

        bool isEmpty() const { return m_value.empty(); }
        /** @brief An optional '-' followed by digits only */
        bool isInt() const;
        /** @brief isInt() without a leading '-' */
        bool isUInt() const;
        /** @brief An optional '-' followed by digits and at most one '.' */
        bool isFloat() const;
        /** @brief Exactly "true" or "false" */
        bool isBool() const;

        const std::string& toString() const { return m_value; }
        int toInt() const;
        unsigned int toUInt() const;
        double toFloat() const;
        bool toBool() const { return m_value == "true"; }

    private:
        std::string m_value;
    };

    IniFile();
    /** @brief An empty document followed by load(path, store_on_change) */
    IniFile(const std::string& path, bool store_on_change = false);
    virtual ~IniFile();

    /** @brief Reads a file; false when it cannot be opened (document unchanged) or is malformed (document
     * emptied) */
    bool load(const std::string& path, bool store_on_change = false);
    /** @brief Writes the document; false when the file cannot be opened or written */
    bool store(const std::string& path) const;
    /** @brief Writes the document to the path recorded by load; false without one */
    bool store() const;

    /** @brief The stored value, or default_value when the section or key does not exist */
    Value get(const std::string& section, const std::string& key, const Value& default_value = Value()) const;
    /** @brief Stores a value (and the whole document when store-on-change is set); false, with the
     * document unchanged, when the section, the key or the value holds a newline */
    bool set(const std::string& section, const std::string& key, const Value& value);

    /** @brief Names of all sections */
    std::vector<std::string> sections() const;
    /** @brief Keys of a section, empty when it does not exist */
    std::vector<std::string> operator[](const std::string& section) const;

    /** @brief Removes all sections (path and store-on-change flag stay) */
    void clear();

private:
    using Section = std::unordered_map<std::string, Value>;

    std::string m_path;
    bool m_store_on_change;
    std::unordered_map<std::string, Section> m_data;
};

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_INIFILE_H
