#include "tools/json/json_parse.h"
#include "tools/helpers/string_helpers.h"

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace ocpp {
namespace json {

namespace {

/** @brief Bytes after the terminating NUL, so that a string scan may read a block at a time */
constexpr std::size_t PADDING = 16u;

/**
 * @brief First capacity of a document's parse stack, which the document releases after each
 *        parse: small enough for the fast path of malloc, it holds the open containers of
 *        typical frames and grows for others
 */
constexpr std::size_t PARSE_STACK = 1024u;

/**
 * @brief Bytes before the first stop in the block at text (up to BLOCK bytes are read)
 * @return BLOCK when the whole block is plain
 */
#if defined(__SSE2__)
constexpr std::size_t BLOCK = 16u;
inline std::size_t plainPrefix(const char* text) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
    return (stops == 0u) ? BLOCK : static_cast<std::size_t>(__builtin_ctz(stops));
}
#else
constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

#if !(defined(__BYTE_ORDER__) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__))
inline bool isStringStop(char c) {
    return (c == '"') || (c == '\\') || (static_cast<unsigned char>(c) < 0x20u);
}
#endif

/**
 * @brief High bit set in the bytes of a word that end or escape a string ('"', '\\', control
 *        bytes); exact up to the first such byte, which is all that is read from it
 */
inline std::uint64_t stringStops(std::uint64_t word) {
    const std::uint64_t quote = word ^ (ONES * '"');
    const std::uint64_t backslash = word ^ (ONES * '\\');
    const std::uint64_t control = (word - ONES * 0x20u) & ~word;
    return (((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | control) & HIGHS;
}

/** @brief Number of bytes before the first stop of a word loaded from text */
inline std::size_t plainBytes(std::uint64_t stops, const char* text) {
#if defined(__BYTE_ORDER__) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
    (void)text;
    return static_cast<std::size_t>(__builtin_ctzll(stops)) / 8u;
#else
    (void)stops;
    std::size_t count = 0;
    while (!isStringStop(text[count])) {
        count++;
    }
    return count;
#endif
}

constexpr std::size_t BLOCK = 8u;
inline std::size_t plainPrefix(const char* text) {
    std::uint64_t word;
    std::memcpy(&word, text, sizeof(word));
    const std::uint64_t stops = stringStops(word);
    return (stops == 0u) ? BLOCK : plainBytes(stops, text);
}
#endif

inline bool isSpace(char c) {
    return (static_cast<unsigned char>(c) <= ' ') && ((c == ' ') || (c == '\n') || (c == '\r') || (c == '\t'));
}

/** @brief Forwards the number event of RapidJSON's reader to the document */
struct NumberEvent : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NumberEvent> {
    explicit NumberEvent(rapidjson::Document& d) : document(d) {}
    bool Default() { return false; }
    bool Int(int i) { return document.Int(i); }
    bool Uint(unsigned u) { return document.Uint(u); }
    bool Int64(std::int64_t i) { return document.Int64(i); }
    bool Uint64(std::uint64_t u) { return document.Uint64(u); }
    bool Double(double d) { return document.Double(d); }
    rapidjson::Document& document;
};

/**
 * @brief Parses a NUL-terminated, padded text in place, feeding the document's SAX events
 *
 * The grammar is RapidJSON's default one (no comments, no trailing commas, no NaN, bytes of
 * strings not checked as UTF-8, the text ends at its first NUL byte). Open arrays and objects
 * are kept on a heap stack: nesting does not recurse.
 */
class InPlaceParser {
public:
    explicit InPlaceParser(char* text) : m_text(text), m_succeeded(false) {}

    /** @brief Generator of Document::Populate */
    bool operator()(rapidjson::Document& handler) {
        m_succeeded = parse(handler);
        std::vector<Level>& levels = levelStack();
        if (levels.size() > KEPT_LEVELS) {
            // A deeply nested text does not keep its stack alive
            std::vector<Level>(KEPT_LEVELS).swap(levels);
        }
        return m_succeeded;
    }

    bool succeeded() const { return m_succeeded; }

private:
    struct Level {
        bool object;
        rapidjson::SizeType count;
    };

    static constexpr std::size_t KEPT_LEVELS = 64u;

    /** @brief The nesting stack of the thread, its storage kept from one text to the next */
    static std::vector<Level>& levelStack() {
        thread_local std::vector<Level> levels(KEPT_LEVELS);
        return levels;
    }

    bool parse(rapidjson::Document& handler) {
        char* p = m_text;
        std::vector<Level>& levels = levelStack();
        std::size_t depth = 0;
        auto open = [&levels, &depth](bool object) {
            if (depth == levels.size()) {
                levels.resize(2u * depth);
            }
            levels[depth++] = Level{object, 0};
        };

        skipSpace(p);
        for (;;) {
            // One value
            switch (*p) {
                case '{':
                    p++;
                    handler.StartObject();
                    skipSpace(p);
                    if (*p == '}') {
                        p++;
                        handler.EndObject(0);
                        break;
                    }
                    open(true);
                    if (!key(p, handler)) {
                        return false;
                    }
                    continue;
                case '[':
                    p++;
                    handler.StartArray();
                    skipSpace(p);
                    if (*p == ']') {
                        p++;
                        handler.EndArray(0);
                        break;
                    }
                    open(false);
                    continue;
                case '"': {
                    p++;
                    const char* text;
                    rapidjson::SizeType length;
                    if (!string(p, text, length)) {
                        return false;
                    }
                    handler.String(text, length, false);
                    break;
                }
                case 't':
                    if (!literal(p, "true", 4u)) {
                        return false;
                    }
                    handler.Bool(true);
                    break;
                case 'f':
                    if (!literal(p, "false", 5u)) {
                        return false;
                    }
                    handler.Bool(false);
                    break;
                case 'n':
                    if (!literal(p, "null", 4u)) {
                        return false;
                    }
                    handler.Null();
                    break;
                default:
                    if (!number(p, handler)) {
                        return false;
                    }
                    break;
            }

            // What follows a value: the end of the text, a separator or the end of containers
            for (;;) {
                skipSpace(p);
                if (depth == 0u) {
                    return *p == '\0';
                }
                Level& top = levels[depth - 1u];
                top.count++;
                if (*p == ',') {
                    p++;
                    skipSpace(p);
                    if (top.object && !key(p, handler)) {
                        return false;
                    }
                    break;
                }
                if (*p != (top.object ? '}' : ']')) {
                    return false;
                }
                p++;
                const bool object = top.object;
                const rapidjson::SizeType count = top.count;
                depth--;
                if (object) {
                    handler.EndObject(count);
                } else {
                    handler.EndArray(count);
                }
            }
        }
    }

    static void skipSpace(char*& p) {
        while (isSpace(*p)) {
            p++;
        }
    }

    static bool literal(char*& p, const char* word, std::size_t length) {
        if (std::memcmp(p, word, length) != 0) {
            return false;
        }
        p += length;
        return true;
    }

    /** @brief A member name and its colon; the parser then stands on the member's value */
    __attribute__((always_inline)) static bool key(char*& p, rapidjson::Document& handler) {
        if (*p != '"') {
            return false;
        }
        p++;
        const char* text;
        rapidjson::SizeType length;
        if (!string(p, text, length)) {
            return false;
        }
        handler.Key(text, length, false);
        if (*p != ':') {
            skipSpace(p);
            if (*p != ':') {
                return false;
            }
        }
        p++;
        skipSpace(p);
        return true;
    }

    /** @brief The string after its opening quote, unescaped and NUL-terminated in place */
    __attribute__((always_inline)) static bool string(char*& p, const char*& text, rapidjson::SizeType& length) {
        // Most strings end within their first block, without escapes
        const std::size_t first = plainPrefix(p);
        if ((first < BLOCK) && (p[first] == '"')) {
            text = p;
            p[first] = '\0';
            length = static_cast<rapidjson::SizeType>(first);
            p += first + 1u;
            return true;
        }
        char* q = p;
        char* out = q;
        text = out;
        for (;;) {
            // Plain bytes, a block at a time
            const std::size_t plain = plainPrefix(q);
            if (out != q) {
                std::memmove(out, q, plain);
            }
            out += plain;
            q += plain;
            if (plain == BLOCK) {
                continue;
            }
            if (*q == '"') {
                p = q + 1;
                *out = '\0';
                length = static_cast<rapidjson::SizeType>(out - text);
                return true;
            }
            if (*q != '\\') {
                return false;  // a control byte, or the end of the text
            }
            p = q;
            if (!escape(p, out)) {
                return false;
            }
            q = p;
        }
    }

    /** @brief One escape sequence, from its backslash */
    static bool escape(char*& p, char*& out) {
        const char e = p[1];
        char plain = 0;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                plain = e;
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return false;
        }
        if (e != 'u') {
            *out++ = plain;
            p += 2;
            return true;
        }
        p += 2;
        unsigned codepoint;
        if (!hex4(p, codepoint)) {
            return false;
        }
        if ((codepoint >= 0xD800u) && (codepoint <= 0xDBFFu)) {
            // A high surrogate needs its low one
            unsigned low;
            if ((p[0] != '\\') || (p[1] != 'u')) {
                return false;
            }
            p += 2;
            if (!hex4(p, low) || (low < 0xDC00u) || (low > 0xDFFFu)) {
                return false;
            }
            codepoint = (((codepoint - 0xD800u) << 10u) | (low - 0xDC00u)) + 0x10000u;
        }
        if (codepoint <= 0x7Fu) {
            *out++ = static_cast<char>(codepoint);
        } else if (codepoint <= 0x7FFu) {
            *out++ = static_cast<char>(0xC0u | (codepoint >> 6u));
            *out++ = static_cast<char>(0x80u | (codepoint & 0x3Fu));
        } else if (codepoint <= 0xFFFFu) {
            *out++ = static_cast<char>(0xE0u | (codepoint >> 12u));
            *out++ = static_cast<char>(0x80u | ((codepoint >> 6u) & 0x3Fu));
            *out++ = static_cast<char>(0x80u | (codepoint & 0x3Fu));
        } else {
            *out++ = static_cast<char>(0xF0u | (codepoint >> 18u));
            *out++ = static_cast<char>(0x80u | ((codepoint >> 12u) & 0x3Fu));
            *out++ = static_cast<char>(0x80u | ((codepoint >> 6u) & 0x3Fu));
            *out++ = static_cast<char>(0x80u | (codepoint & 0x3Fu));
        }
        return true;
    }

    static bool hex4(char*& p, unsigned& codepoint) {
        codepoint = 0;
        for (int i = 0; i < 4; i++) {
            const int digit = ocpp::helpers::hexDigit(p[i]);  // stops at the NUL: no read past the text
            if (digit < 0) {
                return false;
            }
            codepoint = (codepoint << 4u) | static_cast<unsigned>(digit);
        }
        p += 4;
        return true;
    }

    /**
     * @brief A number: integers here, anything else (fraction, exponent, beyond 64 bits) by
     *        RapidJSON's own number reader, so that every value and its type stay as before
     */
    /** @brief Significands below this are exact doubles, whatever digit comes next (2^53 / 10) */
    static constexpr std::uint64_t FAST_FRACTION_LIMIT = 900719925474099u;
    /** @brief Fraction digits of the short path: their powers of ten are exact doubles */
    static constexpr unsigned FAST_FRACTION_DIGITS = 15u;
    static constexpr double POWERS_OF_TEN[FAST_FRACTION_DIGITS + 1u] = {
        1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

    static bool number(char*& p, rapidjson::Document& handler) {
        char* start = p;
        const char* q = p;
        const bool minus = (*q == '-');
        if (minus) {
            q++;
        }
        if ((*q < '0') || (*q > '9')) {
            return false;
        }
        std::uint64_t magnitude = 0;
        bool integer = true;
        if (*q == '0') {
            q++;
        } else {
            // Up to 19 digits cannot overflow; a 20th is checked
            int digits = 0;
            while ((*q >= '0') && (*q <= '9')) {
                const unsigned digit = static_cast<unsigned>(*q - '0');
                if (digits >= 19) {
                    if ((digits > 19) || (magnitude > (UINT64_MAX - digit) / 10u)) {
                        integer = false;
                        break;
                    }
                }
                magnitude = (magnitude * 10u) + digit;
                digits++;
                q++;
            }
        }
        if (integer && (*q == '.') && (magnitude < FAST_FRACTION_LIMIT)) {
            // A short decimal fraction: the value RapidJSON's reader gives (its significand
            // divided by an exact power of ten), without a reader of its own
            const char* f = q + 1;
            std::uint64_t significand = magnitude;
            unsigned fraction_digits = 0;
            while ((*f >= '0') && (*f <= '9') && (significand < FAST_FRACTION_LIMIT) &&
                   (fraction_digits < FAST_FRACTION_DIGITS)) {
                significand = (significand * 10u) + static_cast<unsigned>(*f - '0');
                fraction_digits++;
                f++;
            }
            if ((fraction_digits != 0u) && ((*f < '0') || (*f > '9')) && (*f != 'e') && (*f != 'E')) {
                const double value = static_cast<double>(significand) / POWERS_OF_TEN[fraction_digits];
                handler.Double(minus ? -value : value);
                p = const_cast<char*>(f);
                return true;
            }
        }
        if (integer && (*q != '.') && (*q != 'e') && (*q != 'E')) {
            if (!minus) {
                handler.Uint64(magnitude);
            } else if (magnitude <= (std::uint64_t(1) << 63u)) {
                handler.Int64(static_cast<std::int64_t>(~magnitude + 1u));
            } else {
                integer = false;
            }
            if (integer) {
                p = const_cast<char*>(q);
                return true;
            }
        }

        // The whole number token, read by RapidJSON alone
        char* end = start;
        while (((*end >= '0') && (*end <= '9')) || (*end == '-') || (*end == '+') || (*end == '.') ||
               (*end == 'e') || (*end == 'E')) {
            end++;
        }
        const char saved = *end;
        *end = '\0';
        rapidjson::StringStream stream(start);
        NumberEvent event(handler);
        rapidjson::Reader reader;
        const bool ok = !reader.Parse<rapidjson::kParseStopWhenDoneFlag>(stream, event).IsError() &&
                        (stream.Tell() == static_cast<std::size_t>(end - start));
        *end = saved;
        p = end;
        return ok;
    }

    char* m_text;
    bool m_succeeded;
};

/** @brief Copies the text into memory of the document's allocator, padded, and parses it there */
bool parseCopy(rapidjson::Document& document, const char* data, std::size_t size) {
    char* text = static_cast<char*>(document.GetAllocator().Malloc(size + 1u + PADDING));
    if (text == nullptr) {
        throw std::bad_alloc();
    }
    if (size != 0u) {
        std::memcpy(text, data, size);
    }
    std::memset(text + size, 0, 1u + PADDING);
    InPlaceParser parser(text);
    document.Populate(parser);
    return parser.succeeded();
}

}  // namespace

bool parseInPlace(rapidjson::Document& document, const char* data, std::size_t size) {
    rapidjson::Document parsed(nullptr, PARSE_STACK);
    const bool ok = parseCopy(parsed, data, size);
    // The earlier content leaves with the local document
    document.Swap(parsed);
    return ok;
}

// ---------------------------------------------------------------- FrameDocument

/** @brief The recycled memory of a frame: a first block, its allocator and the document */
struct FrameDocument::Memory {
    /** @brief First block: the text and values of typical frames */
    static constexpr std::size_t BLOCK_SIZE = 16u * 1024u;
    Memory() : allocator(block, sizeof(block)), document(&allocator, PARSE_STACK) {}

    /** @brief Drops the values and the blocks taken beyond the first one */
    void clear() {
        document.SetNull();
        allocator.Clear();
    }

    alignas(16) char block[BLOCK_SIZE];
    rapidjson::MemoryPoolAllocator<> allocator;
    rapidjson::Document document;
};

namespace {

/**
 * @brief Memory of ended frames, taken by the next ones; a full pool deletes what comes back
 *
 * Under AddressSanitizer nothing is kept, so that a value read after its frame ended is
 * reported instead of reading the next frame's memory.
 */
class MemoryPool {
public:
    FrameDocument::Memory* take() {
        for (auto& slot : m_slots) {
            if (slot.load(std::memory_order_relaxed) != nullptr) {
                FrameDocument::Memory* memory = slot.exchange(nullptr, std::memory_order_acquire);
                if (memory != nullptr) {
                    return memory;
                }
            }
        }
        return new FrameDocument::Memory();
    }

    void give(FrameDocument::Memory* memory) {
        memory->clear();
        if (KEEPS) {
            for (auto& slot : m_slots) {
                FrameDocument::Memory* empty = nullptr;
                if (slot.compare_exchange_strong(empty, memory, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
                    return;
                }
            }
        }
        delete memory;
    }

private:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool KEEPS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr bool KEEPS = false;
#else
    static constexpr bool KEEPS = true;
#endif
#else
    static constexpr bool KEEPS = true;
#endif

    /** @brief Frames handled at once on the receive paths of a station */
    static constexpr std::size_t SLOTS = 4u;

    std::atomic<FrameDocument::Memory*> m_slots[SLOTS] = {};
};

/** @brief The pool, never destroyed: frames may end on threads that outlive static objects */
MemoryPool& memoryPool() {
    static MemoryPool* pool = new MemoryPool();
    return *pool;
}

}  // namespace

void FrameDocument::Recycle::operator()(Memory* memory) const { memoryPool().give(memory); }

FrameDocument::FrameDocument() : m_memory(memoryPool().take()) {}

FrameDocument::~FrameDocument() = default;

bool FrameDocument::parse(const char* data, std::size_t size) {
    m_memory->clear();
    return parseCopy(m_memory->document, data, size);
}

rapidjson::Document& FrameDocument::document() { return m_memory->document; }

const rapidjson::Document& FrameDocument::document() const { return m_memory->document; }

}  // namespace json
}  // namespace ocpp
