#ifndef OCPP_MESSAGES_IREQUESTFIFO_H
#define OCPP_MESSAGES_IREQUESTFIFO_H

#include <rapidjson/document.h>

#include <cstddef>
#include <string>

namespace ocpp {
namespace messages {

/** @brief Queue of the requests kept for a later send, in their JSON form */
class IRequestFifo {
public:
    class IListener;

    virtual ~IRequestFifo() {}

    /** @brief Appends a copy of the request */
    virtual void push(unsigned int connector_id, const std::string& action,
                      const rapidjson::Document& payload) = 0;
    /** @brief Copies the oldest request; false when the queue is empty */
    virtual bool front(unsigned int& connector_id, std::string& action, rapidjson::Document& payload) = 0;
    /** @brief Removes the oldest request */
    virtual void pop() = 0;
    virtual std::size_t size() const = 0;
    virtual bool empty() const = 0;
    /** @brief Sets the one listener told of every push */
    virtual void registerListener(IListener& listener) = 0;
    /** @brief Removes the listener when it is the registered one */
    virtual void unregisterListener(IListener& listener) = 0;
};

/** @brief Told of every queued request */
class IRequestFifo::IListener {
public:
    virtual ~IListener() {}
    virtual void requestQueued() = 0;
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_IREQUESTFIFO_H
