#include "tools/log/secret_mask.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace ocpp {
namespace log {

const char* const SECRET_MASK = "********";

namespace {

const char* const SECRET_KEYS[] = {"AuthorizationKey", "BasicAuthPassword"};
/** Variable whose attribute value a 2.0.1 get or set item carries in clear */
const char* const SECRET_VARIABLE = "BasicAuthPassword";
/** Member names whose presence makes a text worth scanning */
const char* const SECRET_HINTS[] = {"AuthorizationKey", "BasicAuthPassword", "apnPassword", "simPin", "vpn"};

/** Characters (UTF-8 sequences) an identifier shows at its end */
const std::size_t SHOWN_CHARACTERS = 4u;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

/**
 * Masks data[0, size): one '*' per character, except the last SHOWN_CHARACTERS when the text
 * has more (and `show` is set). A character is a byte that is no UTF-8 continuation byte with
 * the continuation bytes after it, so no sequence is cut.
 */
std::string maskCharacters(const char* data, std::size_t size, bool show) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < size; i++) {
        if ((i == 0u) || !continuationByte(data[i])) {
            characters++;
        }
    }
    if (!show || (characters <= SHOWN_CHARACTERS)) {
        return std::string(characters, '*');
    }
    std::size_t kept = size;
    for (std::size_t found = 0; found < SHOWN_CHARACTERS;) {
        kept--;
        if ((kept == 0u) || !continuationByte(data[kept])) {
            found++;
        }
    }
    return std::string(characters - SHOWN_CHARACTERS, '*') + std::string(data + kept, size - kept);
}

char lowerAscii(char c) { return ((c >= 'A') && (c <= 'Z')) ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(const char* data, std::size_t size, const char* word) {
    std::size_t i = 0;
    for (; (i < size) && (word[i] != '\0'); i++) {
        if (lowerAscii(data[i]) != lowerAscii(word[i])) {
            return false;
        }
    }
    return (i == size) && (word[i] == '\0');
}

bool containsIgnoreCase(const std::string& text, const char* word) {
    const char first = lowerAscii(word[0]);
    for (std::size_t pos = 0; pos < text.size(); pos++) {
        if (lowerAscii(text[pos]) != first) {
            continue;
        }
        std::size_t i = 1;
        while ((word[i] != '\0') && ((pos + i) < text.size()) &&
               (lowerAscii(text[pos + i]) == lowerAscii(word[i]))) {
            i++;
        }
        if (word[i] == '\0') {
            return true;
        }
    }
    return false;
}

bool isSecretKey(const char* data, std::size_t size) {
    for (const char* key : SECRET_KEYS) {
        if (equalsIgnoreCase(data, size, key)) {
            return true;
        }
    }
    return false;
}

/** @brief State of one JSON object or array being scanned */
struct Container {
    bool is_object;
    bool expect_key;         // object: the next string is a member name
    std::size_t name_begin;  // current member name (offsets into the text)
    std::size_t name_size;
    bool secret_key;          // a "key" member names a secret
    bool has_value;           // a string "value" member was seen
    std::size_t value_begin;  // its content (without quotes)
    std::size_t value_size;
    bool vpn;                     // the value of a "vpn" member: its password and key are secrets
    bool names_secret_variable;   // a "name" member names the secret variable
    bool secret_variable;         // its "variable" member names the secret variable
    bool has_attribute;           // a string "attributeValue" member was seen
    std::size_t attribute_begin;  // its content (without quotes)
    std::size_t attribute_size;
};

/** @brief Text to mask: a string's content, or a number written as a masked string */
struct Range {
    std::size_t begin;
    std::size_t size;
    bool quote;
    bool operator<(const Range& other) const { return begin < other.begin; }
};

bool isNumberChar(char c) {
    return ((c >= '0') && (c <= '9')) || (c == '-') || (c == '+') || (c == '.') || (c == 'e') || (c == 'E');
}

bool endsAuthority(char c) {
    switch (c) {
        case '/':
        case '?':
        case '#':
        case '"':
        case '\'':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            return true;
        default:
            return false;
    }
}

/** @brief Masks the password of every "scheme://user:password@host" in the text */
bool maskUrlPasswords(std::string& text) {
    bool masked = false;
    std::size_t search = 0;
    for (;;) {
        const std::size_t scheme_end = text.find("://", search);
        if (scheme_end == std::string::npos) {
            break;
        }
        const std::size_t authority = scheme_end + 3u;
        // The authority ends at the path, query, fragment, a quote, a blank or the end of the text
        std::size_t end = authority;
        while ((end < text.size()) && !endsAuthority(text[end])) {
            end++;
        }
        std::size_t at = text.rfind('@', end == 0u ? 0u : end - 1u);
        const std::size_t first_colon = text.find(':', authority);
        if (((at == std::string::npos) || (at < authority)) && (first_colon < end) &&
            !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(first_colon + 1u),
                         text.begin() + static_cast<std::ptrdiff_t>(end),
                         [](char c) { return (c >= '0') && (c <= '9'); })) {
            // "user:pa/ss@host": a password holding an unencoded '/', '?' or '#' hides its '@'
            // further on (a colon followed by digits only is a port): look up to the next blank
            // or quote; masking too much is harmless, too little is not
            std::size_t wide_end = end;
            while ((wide_end < text.size()) && (std::strchr(" \t\r\n\"'", text[wide_end]) == nullptr)) {
                wide_end++;
            }
            at = (wide_end > authority) ? text.rfind('@', wide_end - 1u) : std::string::npos;
            end = wide_end;
        }
        search = end;
        if ((at == std::string::npos) || (at < authority)) {
            continue;
        }
        const std::size_t colon = text.find(':', authority);
        if ((colon == std::string::npos) || (colon >= at) || (colon + 1u == at)) {
            continue;
        }
        text.replace(colon + 1u, at - colon - 1u, SECRET_MASK);
        search = colon + 1u + std::char_traits<char>::length(SECRET_MASK) + 1u;
        masked = true;
    }
    return masked;
}

bool maskJsonSecrets(std::string& text) {
    bool candidate = false;
    for (const char* key : SECRET_HINTS) {
        candidate = candidate || containsIgnoreCase(text, key);
    }
    if (!candidate) {
        return false;
    }

    std::vector<Container> stack;
    std::vector<Range> ranges;
    const std::size_t size = text.size();
    for (std::size_t pos = 0; pos < size; pos++) {
        const char c = text[pos];
        if (c == '"') {
            // String token: find its closing quote, skipping escaped characters
            std::size_t begin = pos + 1u;
            std::size_t end = begin;
            while ((end < size) && (text[end] != '"')) {
                end += (text[end] == '\\') ? 2u : 1u;
            }
            if (end >= size) {
                break;  // unterminated: nothing more to learn
            }
            pos = end;
            if (stack.empty() || !stack.back().is_object) {
                continue;
            }
            Container& object = stack.back();
            const std::size_t length = end - begin;
            const char* contents = text.data() + begin;
            const char* name = text.data() + object.name_begin;
            if (object.expect_key) {
                object.name_begin = begin;
                object.name_size = length;
                object.expect_key = false;
            } else if (object.vpn && (equalsIgnoreCase(name, object.name_size, "password") ||
                                      equalsIgnoreCase(name, object.name_size, "key"))) {
                if (length > 0u) {
                    ranges.push_back(Range{begin, length, false});
                }
            } else if (equalsIgnoreCase(name, object.name_size, "apnPassword")) {
                if (length > 0u) {
                    ranges.push_back(Range{begin, length, false});
                }
            } else if (equalsIgnoreCase(name, object.name_size, "key")) {
                object.secret_key = object.secret_key || isSecretKey(contents, length);
            } else if (equalsIgnoreCase(name, object.name_size, "value")) {
                object.has_value = true;
                object.value_begin = begin;
                object.value_size = length;
            } else if (equalsIgnoreCase(name, object.name_size, "attributeValue")) {
                object.has_attribute = true;
                object.attribute_begin = begin;
                object.attribute_size = length;
            } else if (equalsIgnoreCase(name, object.name_size, "name")) {
                object.names_secret_variable = equalsIgnoreCase(contents, length, SECRET_VARIABLE);
            }
        } else if ((((c >= '0') && (c <= '9')) || (c == '-')) && !stack.empty() && stack.back().is_object &&
                   !stack.back().expect_key &&
                   equalsIgnoreCase(text.data() + stack.back().name_begin, stack.back().name_size,
                                    "simPin")) {
            std::size_t end = pos;
            while ((end < size) && isNumberChar(text[end])) {
                end++;
            }
            ranges.push_back(Range{pos, end - pos, true});
            pos = end - 1u;
        } else if ((c == '{') || (c == '[')) {
            // The member whose value the new container is, when its parent is an object
            bool vpn = false;
            if (!stack.empty() && stack.back().is_object && !stack.back().expect_key) {
                vpn = equalsIgnoreCase(text.data() + stack.back().name_begin, stack.back().name_size, "vpn");
            }
            stack.push_back(Container{c == '{', c == '{', 0u, 0u, false, false, 0u, 0u, vpn && (c == '{'),
                                      false, false, false, 0u, 0u});
        } else if ((c == '}') || (c == ']')) {
            if (stack.empty()) {
                continue;
            }
            const Container closed = stack.back();
            if (closed.is_object && closed.secret_key && closed.has_value && (closed.value_size > 0u)) {
                ranges.push_back(Range{closed.value_begin, closed.value_size, false});
            }
            if (closed.is_object && closed.secret_variable && closed.has_attribute &&
                (closed.attribute_size > 0u)) {
                ranges.push_back(Range{closed.attribute_begin, closed.attribute_size, false});
            }
            stack.pop_back();
            if (closed.is_object && closed.names_secret_variable && !stack.empty() &&
                stack.back().is_object &&
                equalsIgnoreCase(text.data() + stack.back().name_begin, stack.back().name_size, "variable")) {
                stack.back().secret_variable = true;
            }
        } else if ((c == ',') && !stack.empty() && stack.back().is_object) {
            stack.back().expect_key = true;
            stack.back().name_size = 0u;
        }
    }

    if (ranges.empty()) {
        return false;
    }
    // Ranges were recorded as their objects closed; replace from the end of the text
    // so that earlier offsets stay valid
    std::sort(ranges.begin(), ranges.end());
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
        text.replace(it->begin, it->size,
                     it->quote ? std::string("\"") + SECRET_MASK + "\"" : std::string(SECRET_MASK));
    }
    return true;
}

}  // namespace

bool maskSecrets(std::string& text) {
    const bool json = maskJsonSecrets(text);
    const bool url = maskUrlPasswords(text);
    return json || url;
}

std::string maskedIdToken(const std::string& id_token) {
    return maskCharacters(id_token.data(), id_token.size(), true);
}

bool maskIdTokens(std::string& text) {
    const auto isBlank = [](char c) { return (c == ' ') || (c == '\t') || (c == '\r') || (c == '\n'); };
    static const char* const NAMES[] = {"\"idTag\"", "\"parentIdTag\"", "\"idToken\""};
    bool masked = false;
    for (const char* name : NAMES) {
        const std::size_t name_size = std::strlen(name);
        std::size_t search = 0;
        for (;;) {
            const std::size_t at = text.find(name, search);
            if (at == std::string::npos) {
                break;
            }
            std::size_t pos = at + name_size;
            search = pos;
            while ((pos < text.size()) && isBlank(text[pos])) {
                pos++;
            }
            if ((pos >= text.size()) || (text[pos] != ':')) {
                continue;
            }
            pos++;
            while ((pos < text.size()) && isBlank(text[pos])) {
                pos++;
            }
            if ((pos >= text.size()) || (text[pos] != '"')) {
                continue;  // an object (2.0.1 IdTokenType): its own "idToken" member is found on its own
            }
            const std::size_t begin = pos + 1u;
            std::size_t end = begin;
            bool escaped = false;
            while ((end < text.size()) && (text[end] != '"')) {
                if (text[end] == '\\') {
                    escaped = true;
                    end++;
                }
                end++;
            }
            if (end > text.size()) {
                end = text.size();
            }
            const std::size_t size = end - begin;
            const std::string replaced = maskCharacters(text.data() + begin, size, !escaped);
            text.replace(begin, size, replaced);
            masked = masked || (size > 0u);
            search = begin + replaced.size();
        }
    }
    return masked;
}

}  // namespace log
}  // namespace ocpp
