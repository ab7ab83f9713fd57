#ifndef OCPP_JSON_JSONPARSE_H
#define OCPP_JSON_JSONPARSE_H

#include <rapidjson/fwd.h>

#include <cstddef>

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

}  // namespace json
}  // namespace ocpp

#endif  // OCPP_JSON_JSONPARSE_H
