#ifndef OCPP_TYPES_CISTRINGTYPE_H
#define OCPP_TYPES_CISTRINGTYPE_H

#include <cstddef>
#include <string>
#include <utility>

namespace ocpp {
namespace types {

/** @brief Bounded string of any bound */
class ICiStringType {
public:
    virtual ~ICiStringType() {}

    /** @brief Bound in bytes */
    virtual std::size_t max() const = 0;
    /** @brief Stores the value, cut to the bound; false when it was cut */
    virtual bool assign(const std::string& value) = 0;
    /** @brief Takes the value over, cut to the bound; false when it was cut */
    virtual bool assign(std::string&& value) = 0;
    virtual operator const std::string&() const = 0;
    /** @brief Byte-wise comparison, letter case included */
    virtual bool operator==(const std::string& value) const = 0;
    virtual bool operator!=(const std::string& value) const = 0;
    virtual const std::string& str() const = 0;
    virtual const char* c_str() const = 0;
    virtual bool empty() const = 0;
    /** @brief Length in bytes */
    virtual std::size_t size() const = 0;
};

/**
 * @brief Length to which a UTF-8 text is cut to fit max bytes: max, or less so that no
 *        multi-byte character is split
 */
std::size_t utf8CutLength(const std::string& value, std::size_t max);

/** @brief String of at most N bytes; a longer value is cut on a whole UTF-8 character */
template <std::size_t N>
class CiStringType : public ICiStringType {
public:
    CiStringType() : m_str() {}
    CiStringType(const CiStringType&) = default;
    CiStringType(CiStringType&&) = default;
    CiStringType& operator=(const CiStringType&) = default;
    CiStringType& operator=(CiStringType&&) = default;
    virtual ~CiStringType() {}

    std::size_t max() const override { return N; }

    bool assign(const std::string& value) override {
        if (value.size() <= N) {
            m_str = value;
            return true;
        }
        m_str.assign(value, 0, utf8CutLength(value, N));
        return false;
    }

    bool assign(std::string&& value) override {
        m_str = std::move(value);
        value.clear();
        if (m_str.size() <= N) {
            return true;
        }
        m_str.resize(utf8CutLength(m_str, N));
        return false;
    }

    operator const std::string&() const override { return m_str; }
    bool operator==(const std::string& value) const override { return m_str == value; }
    bool operator!=(const std::string& value) const override { return m_str != value; }
    const std::string& str() const override { return m_str; }
    const char* c_str() const override { return m_str.c_str(); }
    bool empty() const override { return m_str.empty(); }
    std::size_t size() const override { return m_str.size(); }

private:
    std::string m_str;
};

}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_CISTRINGTYPE_H
