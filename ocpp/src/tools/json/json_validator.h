#ifndef OCPP_JSON_JSONVALIDATOR_H
#define OCPP_JSON_JSONVALIDATOR_H

#include <rapidjson/fwd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ocpp {
namespace json {

class CompiledSchema;

/**
 * @brief One compiled JSON schema (draft 04) against which RapidJSON values are checked
 *
 * The schema file is read and parsed with RapidJSON and compiled into a validation tree.
 * Validation stops at the first violation and reports the message of the failed check with
 * its placeholders filled in (the member, the expected and the actual kind or bound; never
 * the text of a string value) and the JSON pointer of the failing value, together with the
 * OCPP-J error code of the violation. A `multipleOf` check tolerates the rounding of decimal
 * values (16.2 and 6.1 are multiples of 0.1).
 */
class JsonValidator {
public:
    JsonValidator();
    virtual ~JsonValidator();

    JsonValidator(const JsonValidator&) = delete;
    JsonValidator& operator=(const JsonValidator&) = delete;

    /**
     * @brief Reads, parses and compiles a schema file
     * @return true when the validator now holds the new schema; on failure the schema
     *         held before stays in force
     */
    bool init(const std::string& path);

    /**
     * @brief Validates a value against the loaded schema
     *
     * A failure sets the error text; a success leaves it as it was. A validator without
     * schema reports every value as invalid.
     */
    bool isValid(const rapidjson::Value& value);

    /**
     * @brief Text left by the last failing init or isValid, or by the last successful init
     *
     * A thread whose own isValid call failed reads its own failure's text, so that two
     * threads validating with one validator each read the message of their own call.
     */
    const std::string& lastError() const;

    /**
     * @brief OCPP-J error code of the last failing isValid, in its OCPP 1.6 spelling, read as lastError
     *
     * "FormationViolation" for a value of the wrong type at the root or a member the schema does not
     * allow, "OccurenceConstraintViolation" for a missing member or a wrong number of items or members,
     * "TypeConstraintViolation" for a member of the wrong type, "PropertyConstraintViolation" for a
     * value outside its bounds, pattern or enumeration. Empty after a failing init.
     */
    const std::string& lastErrorCode() const;

private:
    struct Error {
        std::string text;
        std::string code;
    };

    void setError(const std::string& text, const char* code = "");

    std::unique_ptr<CompiledSchema> m_schema;
    Error m_last_error;
    mutable std::mutex m_error_mutex;
    std::map<std::thread::id, Error> m_thread_errors;
};

}  // namespace json
}  // namespace ocpp

#endif  // OCPP_JSON_JSONVALIDATOR_H
