#ifndef OCPP_JSON_JSONPARSE_H
#define OCPP_JSON_JSONPARSE_H

#include <rapidjson/fwd.h>

#include <cstddef>
#include <memory>

namespace ocpp {
namespace json {

/**
 * @brief Parses a received JSON text into a document, in place and without recursion
 *
 * The text is copied once into memory of the document's own allocator and parsed there in
 * place: the document's strings point into that copy, which lives as long as the document's
 * memory (also after a Swap into another document). A copy of a string value into another
 * document (CopyFrom) shares the text instead of copying it. Nesting is parsed iteratively,
 * so a deeply nested text cannot exhaust the stack. The grammar and the numbers (values and
 * types) are those of RapidJSON's default parse; the text ends at its first NUL byte.
 * What the document held before is released.
 *
 * @return true when the text is one valid JSON value; on false the document is null
 */
bool parseInPlace(rapidjson::Document& document, const char* data, std::size_t size);

/**
 * @brief A received text parsed as by parseInPlace, in memory recycled from one text to the next
 *
 * The document's values and strings live in memory of this object: they end with it. That
 * memory (a first block sized for typical frames, its allocator and the document) returns to a
 * small pool shared by all threads when the object ends, on whichever thread that is, so that
 * the next text of that size is parsed without taking memory of its own but a small parse
 * stack. A text beyond the first block takes more memory, released with the object. Meant for a text handled and dropped, such as an
 * incoming CALL; a document given away (Swap) must come from parseInPlace.
 */
class FrameDocument {
public:
    FrameDocument();
    ~FrameDocument();

    FrameDocument(const FrameDocument&) = delete;
    FrameDocument& operator=(const FrameDocument&) = delete;

    /**
     * @brief Parses a text; what the object held before is released
     * @return true when the text is one valid JSON value; on false the document is null
     */
    bool parse(const char* data, std::size_t size);

    rapidjson::Document& document();
    const rapidjson::Document& document() const;

    struct Memory;
    struct Recycle {
        void operator()(Memory* memory) const;
    };

private:
    std::unique_ptr<Memory, Recycle> m_memory;
};

}  // namespace json
}  // namespace ocpp

#endif  // OCPP_JSON_JSONPARSE_H
