#include "zyl/string.h"

#include <cstring>
#include <ostream>

#include "zyl/assert.h"

namespace zyl {
namespace {

UniquePtr<char[]> allocate(size_t n) { return UniquePtr<char[]>(new char[n + 1]()); }

inline unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Compares a (ending at its NUL) with b (ending at its NUL) over at most count bytes.
int compareText(const char* a, const char* b, size_t count, bool foldCase) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned char ca = static_cast<unsigned char>(a[i]);
        const unsigned char cb = static_cast<unsigned char>(b[i]);
        const bool same = foldCase ? fold(ca) == fold(cb) : ca == cb;
        if (!same) return static_cast<int>(ca) - static_cast<int>(cb);
        if (ca == 0) return 0;
    }
    return 0;
}

constexpr size_t kUnbounded = static_cast<size_t>(-1);

inline bool rangeFits(size_t pos, size_t count, size_t length) {
    return pos <= length && count <= length - pos;
}

}  // namespace

String::String() : m_buffer(allocate(0)) {}

String::String(const char* text) {
    ZYL_ASSERT(text != nullptr);
    const size_t n = std::strlen(text);
    m_buffer = allocate(n);
    std::memcpy(m_buffer.get(), text, n);
    m_length = m_reserved = n;
}

String::String(const char* text, size_t count) : String(text, 0, count) {}

String::String(const char* text, size_t offset, size_t count) {
    ZYL_ASSERT(text != nullptr);
    m_buffer = allocate(count);
    if (count > 0) std::memcpy(m_buffer.get(), text + offset, count);
    m_length = m_reserved = count;
}

String::String(char c, size_t count) : m_buffer(allocate(count)), m_length(count), m_reserved(count) {
    std::memset(m_buffer.get(), static_cast<unsigned char>(c), count);
}

String::String(const String& other)
    : m_buffer(allocate(other.m_length)), m_length(other.m_length), m_reserved(other.m_length) {
    std::memcpy(m_buffer.get(), other.m_buffer.get(), other.m_length);
}

String::String(String&& other) noexcept
    : m_buffer(std::move(other.m_buffer)), m_length(other.m_length), m_reserved(other.m_reserved) {
    other.m_buffer = allocate(0);
    other.m_length = other.m_reserved = 0;
}

String::~String() = default;

char& String::operator[](size_t index) {
    ZYL_ASSERT(index < m_length);
    return m_buffer[index];
}

const char& String::operator[](size_t index) const {
    ZYL_ASSERT(index < m_length);
    return m_buffer[index];
}

void String::reallocate(size_t n, size_t keep) {
    UniquePtr<char[]> fresh = allocate(n);
    const size_t copied = keep < n ? keep : n;
    if (copied > 0) std::memcpy(fresh.get(), m_buffer.get(), copied);
    m_buffer = std::move(fresh);
    m_length = m_reserved = n;
}

void String::resize(size_t n) {
    if (n <= m_length) {
        m_buffer[n] = '\0';
        m_length = m_reserved = n;
        return;
    }
    reallocate(n, m_length);
}

void String::resize(size_t n, char fill) {
    const size_t old = m_length;
    reallocate(n, old);
    if (n > old) std::memset(m_buffer.get() + old, static_cast<unsigned char>(fill), n - old);
}

void String::reserve(size_t n) {
    if (m_reserved >= n) return;
    UniquePtr<char[]> fresh = allocate(n);
    std::memcpy(fresh.get(), m_buffer.get(), m_length);
    m_buffer = std::move(fresh);
    m_reserved = n;
}

bool String::clear() {
    m_buffer = allocate(0);
    m_length = m_reserved = 0;
    return true;
}

void String::insert(size_t pos, const char* text, size_t offset, size_t count) {
    ZYL_ASSERT(text != nullptr);
    ZYL_ASSERT(pos <= m_length);
    if (count == 0) return;
    const size_t n = m_length + count;
    // The inserted bytes are copied before the old buffer is released, so text may point into it.
    UniquePtr<char[]> fresh = allocate(n);
    std::memcpy(fresh.get(), m_buffer.get(), pos);
    std::memcpy(fresh.get() + pos, text + offset, count);
    std::memcpy(fresh.get() + pos + count, m_buffer.get() + pos, m_length - pos);
    m_buffer = std::move(fresh);
    m_length = m_reserved = n;
}

void String::insert(const char* text, size_t offset, size_t count) { insert(0, text, offset, count); }

void String::insert(const char* text, size_t count) { insert(0, text, 0, count); }

void String::insert(const char* text) {
    ZYL_ASSERT(text != nullptr);
    insert(0, text, 0, std::strlen(text));
}

void String::insert(size_t pos, const String& other, size_t offset, size_t count) {
    ZYL_ASSERT(rangeFits(offset, count, other.m_length));
    insert(pos, other.m_buffer.get(), offset, count);
}

void String::insert(const String& other, size_t offset, size_t count) { insert(0, other, offset, count); }

void String::insert(const String& other, size_t count) { insert(0, other, 0, count); }

void String::insert(const String& other) { insert(0, other, 0, other.m_length); }

void String::append(const char* text, size_t offset, size_t count) { insert(m_length, text, offset, count); }

void String::append(const char* text, size_t count) { insert(m_length, text, 0, count); }

void String::append(const char* text) {
    ZYL_ASSERT(text != nullptr);
    insert(m_length, text, 0, std::strlen(text));
}

void String::append(char c) { insert(m_length, &c, 0, 1); }

void String::append(const String& other, size_t offset, size_t count) {
    insert(m_length, other, offset, count);
}

void String::append(const String& other, size_t count) { insert(m_length, other, 0, count); }

void String::append(const String& other) { insert(m_length, other, 0, other.m_length); }

void String::append(String&& other) { append(static_cast<const String&>(other)); }

void String::remove(size_t pos, size_t count) {
    ZYL_ASSERT(rangeFits(pos, count, m_length));
    const size_t n = m_length - count;
    UniquePtr<char[]> fresh = allocate(n);
    std::memcpy(fresh.get(), m_buffer.get(), pos);
    std::memcpy(fresh.get() + pos, m_buffer.get() + pos + count, m_length - pos - count);
    m_buffer = std::move(fresh);
    m_length = m_reserved = n;
}

size_t String::replace(char from, char to) {
    size_t replaced = 0;
    for (size_t i = 0; i < m_length; ++i) {
        if (m_buffer[i] == from) {
            m_buffer[i] = to;
            ++replaced;
        }
    }
    return replaced;
}

String& String::operator=(const String& other) {
    if (this != &other) {
        String copy(other);
        *this = std::move(copy);
    }
    return *this;
}

String& String::operator=(String&& other) noexcept {
    if (this != &other) {
        m_buffer = std::move(other.m_buffer);
        m_length = other.m_length;
        m_reserved = other.m_reserved;
        other.m_buffer = allocate(0);
        other.m_length = other.m_reserved = 0;
    }
    return *this;
}

String& String::operator=(const char* text) {
    ZYL_ASSERT(text != nullptr);
    String copy(text);  // text may lie inside the own buffer
    *this = std::move(copy);
    return *this;
}

String& String::operator+=(char c) {
    append(c);
    return *this;
}

String& String::operator+=(const char* text) {
    append(text);
    return *this;
}

String& String::operator+=(const String& other) {
    append(other);
    return *this;
}

String& String::operator+=(String&& other) {
    append(static_cast<const String&>(other));
    return *this;
}

String String::operator+(char c) const {
    String result(*this);
    result.append(c);
    return result;
}

String String::operator+(const char* text) const {
    String result(*this);
    result.append(text);
    return result;
}

String String::operator+(const String& other) const {
    String result(c_str());
    result.append(other);
    return result;
}

String String::operator+(String&& other) const { return *this + static_cast<const String&>(other); }

int String::csCompare(const char* text) const { return csCompare(0, text, kUnbounded); }

int String::csCompare(size_t pos, const char* text) const { return csCompare(pos, text, kUnbounded); }

int String::csCompare(size_t pos, const char* text, size_t count) const {
    ZYL_ASSERT(text != nullptr);
    ZYL_ASSERT(pos <= m_length);
    return compareText(m_buffer.get() + pos, text, count, false);
}

int String::csCompare(const String& other) const { return csCompare(0, other.c_str(), kUnbounded); }

int String::csCompare(size_t pos, const String& other) const {
    return csCompare(pos, other.c_str(), kUnbounded);
}

int String::csCompare(size_t pos, const String& other, size_t count) const {
    return csCompare(pos, other.c_str(), count);
}

int String::ciCompare(const char* text) const { return ciCompare(0, text, kUnbounded); }

int String::ciCompare(size_t pos, const char* text) const { return ciCompare(pos, text, kUnbounded); }

int String::ciCompare(size_t pos, const char* text, size_t count) const {
    ZYL_ASSERT(text != nullptr);
    ZYL_ASSERT(pos <= m_length);
    return compareText(m_buffer.get() + pos, text, count, true);
}

int String::ciCompare(const String& other) const { return ciCompare(0, other.c_str(), kUnbounded); }

int String::ciCompare(size_t pos, const String& other) const {
    return ciCompare(pos, other.c_str(), kUnbounded);
}

int String::ciCompare(size_t pos, const String& other, size_t count) const {
    return ciCompare(pos, other.c_str(), count);
}

String String::substr(size_t pos, size_t count) const {
    ZYL_ASSERT(rangeFits(pos, count, m_length));
    return String(m_buffer.get(), pos, count);
}

String String::substr(size_t pos) const {
    ZYL_ASSERT(pos <= m_length);
    return String(m_buffer.get(), pos, m_length - pos);
}

size_t String::find(char c) const { return find(c, 0); }

size_t String::find(char c, size_t pos) const {
    ZYL_ASSERT(pos <= m_length);
    for (size_t i = pos; i < m_length; ++i) {
        if (m_buffer[i] == c) return i;
    }
    return npos;
}

// A needle that does not fit in the rest of the text is simply not found.
size_t String::search(const char* needle, size_t needleCount, size_t pos, bool foldCase) const {
    // The needle ends at its count or at its first NUL, whichever comes first.
    size_t m = 0;
    while (m < needleCount && needle[m] != '\0') ++m;
    if (m == 0) return npos;
    for (size_t start = pos; start <= m_length && m <= m_length - start; ++start) {
        size_t i = 0;
        for (; i < m; ++i) {
            const unsigned char a = static_cast<unsigned char>(m_buffer[start + i]);
            const unsigned char b = static_cast<unsigned char>(needle[i]);
            if (foldCase ? fold(a) != fold(b) : a != b) break;
        }
        if (i == m) return start;
    }
    return npos;
}

size_t String::find(const char* s) const {
    ZYL_ASSERT(s != nullptr);
    return search(s, kUnbounded, 0, false);
}

size_t String::find(const char* s, size_t pos) const {
    ZYL_ASSERT(s != nullptr);
    ZYL_ASSERT(pos <= m_length);
    return search(s, kUnbounded, pos, false);
}

size_t String::find(const char* s, size_t pos, size_t count) const {
    ZYL_ASSERT(s != nullptr);
    ZYL_ASSERT(pos <= m_length);
    return search(s, count, pos, false);
}

size_t String::csFind(const char* s) const {
    ZYL_ASSERT(s != nullptr);
    return search(s, kUnbounded, 0, false);
}

size_t String::csFind(const char* s, size_t count) const {
    ZYL_ASSERT(s != nullptr);
    return search(s, count, 0, false);
}

size_t String::csFind(const char* s, size_t pos, size_t count) const {
    ZYL_ASSERT(s != nullptr);
    ZYL_ASSERT(pos <= m_length);
    return search(s, count, pos, false);
}

size_t String::ciFind(const char* s) const {
    ZYL_ASSERT(s != nullptr);
    return search(s, kUnbounded, 0, true);
}

size_t String::ciFind(const char* s, size_t count) const {
    ZYL_ASSERT(s != nullptr);
    return search(s, count, 0, true);
}

size_t String::ciFind(const char* s, size_t pos, size_t count) const {
    ZYL_ASSERT(s != nullptr);
    ZYL_ASSERT(pos <= m_length);
    return search(s, count, pos, true);
}

size_t String::ciFind(const String& other) const { return search(other.c_str(), other.m_length, 0, true); }

size_t String::ciFind(const String& other, size_t count) const {
    return search(other.c_str(), count < other.m_length ? count : other.m_length, 0, true);
}

bool operator==(const String& lhs, const char* rhs) { return lhs.csCompare(rhs) == 0; }

bool operator==(const char* lhs, const String& rhs) { return rhs.csCompare(lhs) == 0; }

bool operator!=(const String& lhs, const char* rhs) { return lhs.csCompare(rhs) != 0; }

bool operator!=(const char* lhs, const String& rhs) { return rhs.csCompare(lhs) != 0; }

std::ostream& operator<<(std::ostream& os, const String& s) { return os << s.c_str(); }

namespace string {

bool startsWith(const String& text, const char* prefix) {
    ZYL_ASSERT(prefix != nullptr);
    const size_t n = std::strlen(prefix);
    if (n > text.length()) return false;
    return text.ciCompare(0, prefix, n) == 0;
}

bool startsWith(const String& text, const String& prefix) { return startsWith(text, prefix.c_str()); }

bool endsWith(const String& text, const char* suffix) {
    ZYL_ASSERT(suffix != nullptr);
    const size_t n = std::strlen(suffix);
    if (n > text.length()) return false;
    return std::memcmp(text.c_str() + text.length() - n, suffix, n) == 0;
}

bool endsWith(const String& text, const String& suffix) { return endsWith(text, suffix.c_str()); }

void reverse(char* first, char* last) {
    ZYL_ASSERT(first != nullptr);
    ZYL_ASSERT(last != nullptr);
    while (first < last) {
        const char c = *first;
        *first++ = *last;
        *last-- = c;
    }
}

void reverse(char* text, size_t count) {
    ZYL_ASSERT(text != nullptr);
    if (count == 0) return;
    reverse(text, text + count - 1);
}

void reverse(char* text) {
    ZYL_ASSERT(text != nullptr);
    reverse(text, std::strlen(text));
}

char* copy(const char* first, const char* last, char* dest, size_t size) {
    ZYL_ASSERT(first != nullptr);
    ZYL_ASSERT(last != nullptr);
    ZYL_ASSERT(dest != nullptr);
    ZYL_ASSERT(first <= last);
    if (static_cast<size_t>(last - first) >= size) return nullptr;
    char* out = dest;
    for (const char* p = first; p < last && *p != '\0'; ++p) *out++ = *p;
    *out = '\0';
    return dest;
}

}  // namespace string
}  // namespace zyl
