#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "zyl/unique_ptr.h"

namespace zyl {

// Byte string owning a NUL-terminated heap buffer. Every growing operation allocates
// exactly the new length plus one byte; there is no spare capacity.
// Comparisons and C-text operands stop at the first NUL; searches scan the full length.
class String {
public:
    // Result of every search that finds nothing.
    static constexpr size_t npos = 0xFFFFFFFFull;

    String();
    String(const char* text);
    String(const char* text, size_t count);
    String(const char* text, size_t offset, size_t count);
    String(char c, size_t count);
    String(const String& other);
    String(String&& other) noexcept;
    virtual ~String();

    size_t length() const { return m_length; }
    size_t size() const { return m_length; }
    size_t reserved() const { return m_reserved; }
    bool empty() const { return m_length == 0; }
    const char* c_str() const { return m_buffer.get(); }

    char& operator[](size_t index);
    const char& operator[](size_t index) const;

    void resize(size_t n);
    void resize(size_t n, char fill);
    void reserve(size_t n);
    bool clear();

    void insert(size_t pos, const char* text, size_t offset, size_t count);
    void insert(const char* text, size_t offset, size_t count);
    void insert(const char* text, size_t count);
    void insert(const char* text);
    void insert(size_t pos, const String& other, size_t offset, size_t count);
    void insert(const String& other, size_t offset, size_t count);
    void insert(const String& other, size_t count);
    void insert(const String& other);

    void append(const char* text, size_t offset, size_t count);
    void append(const char* text, size_t count);
    void append(const char* text);
    void append(char c);
    void append(const String& other, size_t offset, size_t count);
    void append(const String& other, size_t count);
    void append(const String& other);
    void append(String&& other);

    void remove(size_t pos, size_t count);
    size_t replace(char from, char to);

    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    String& operator=(const char* text);

    String& operator+=(char c);
    String& operator+=(const char* text);
    String& operator+=(const String& other);
    String& operator+=(String&& other);

    String operator+(char c) const;
    String operator+(const char* text) const;
    String operator+(const String& other) const;
    String operator+(String&& other) const;

    int csCompare(const char* text) const;
    int csCompare(size_t pos, const char* text) const;
    int csCompare(size_t pos, const char* text, size_t count) const;
    int csCompare(const String& other) const;
    int csCompare(size_t pos, const String& other) const;
    int csCompare(size_t pos, const String& other, size_t count) const;

    int ciCompare(const char* text) const;
    int ciCompare(size_t pos, const char* text) const;
    int ciCompare(size_t pos, const char* text, size_t count) const;
    int ciCompare(const String& other) const;
    int ciCompare(size_t pos, const String& other) const;
    int ciCompare(size_t pos, const String& other, size_t count) const;

    bool operator==(const String& other) const { return csCompare(other) == 0; }
    bool operator!=(const String& other) const { return csCompare(other) != 0; }
    bool operator<(const String& other) const { return csCompare(other) < 0; }
    bool operator<=(const String& other) const { return csCompare(other) <= 0; }
    bool operator>(const String& other) const { return csCompare(other) > 0; }
    bool operator>=(const String& other) const { return csCompare(other) >= 0; }

    String substr(size_t pos, size_t count) const;
    String substr(size_t pos) const;

    size_t find(char c) const;
    size_t find(char c, size_t pos) const;
    size_t find(const char* s) const;
    size_t find(const char* s, size_t pos) const;
    size_t find(const char* s, size_t pos, size_t count) const;
    size_t csFind(const char* s) const;
    size_t csFind(const char* s, size_t count) const;
    size_t csFind(const char* s, size_t pos, size_t count) const;
    size_t ciFind(const char* s) const;
    size_t ciFind(const char* s, size_t count) const;
    size_t ciFind(const char* s, size_t pos, size_t count) const;
    size_t ciFind(const String& other) const;
    size_t ciFind(const String& other, size_t count) const;

private:
    // Replaces the buffer by a zero-filled one of n + 1 bytes holding the first
    // min(keep, n) bytes of the old text; length and reserved figure become n.
    void reallocate(size_t n, size_t keep);
    size_t search(const char* needle, size_t needleCount, size_t pos, bool foldCase) const;

    UniquePtr<char[]> m_buffer;
    uint64_t m_length = 0;
    uint64_t m_reserved = 0;
};

bool operator==(const String& lhs, const char* rhs);
bool operator==(const char* lhs, const String& rhs);
bool operator!=(const String& lhs, const char* rhs);
bool operator!=(const char* lhs, const String& rhs);

// Writes the text up to its first NUL.
std::ostream& operator<<(std::ostream& os, const String& s);

namespace string {

// Prefix tests ignore ASCII case; suffix tests are exact.
bool startsWith(const String& text, const char* prefix);
bool startsWith(const String& text, const String& prefix);
bool endsWith(const String& text, const char* suffix);
bool endsWith(const String& text, const String& suffix);

// Reverses [first, last] (both included) in place.
void reverse(char* first, char* last);
void reverse(char* text, size_t count);
void reverse(char* text);

// Copies [first, last) into dest, stopping at a NUL, and terminates it. Returns null
// and writes nothing when the range does not fit in size bytes with its terminator.
char* copy(const char* first, const char* last, char* dest, size_t size);

}  // namespace string
}  // namespace zyl

template <>
struct fmt::formatter<zyl::String> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const zyl::String& s, FormatContext& ctx) const {
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(s.c_str()), ctx);
    }
};
