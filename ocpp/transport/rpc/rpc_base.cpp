/*
 * Builds the CALL, CALLRESULT and CALLERROR frames of one link, matches incoming results to the
 * call that waits for them, and passes incoming requests to a listener. Received text enters
 * through processReceivedData(): requests are queued for the link's own thread or a shared pool,
 * while results go through dispatchResult() to the waiting call(), or to the late-result listener
 * once that call has ended. m_call_mutex lets one call run at a time, and m_late_mutex guards the
 * accepted ids, the calls that gave up and the two marks that make requests wait for earlier
 * results. start() must run before requests are handled, and stop() ends the handling and empties
 * the link's queues.
 */
#include "rpc/rpc_base.h"
#include "rpc/rpc_pool.h"

#include "tools/helpers/thread_name.h"
#include "tools/json/json_parse.h"
#include "tools/log/logger.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace ocpp {
namespace rpc {

// These definitions give the constexpr members storage, which C++ before C++17 requires as soon as
// one is bound to a reference.
constexpr std::chrono::minutes IRpc::LATE_RESULT_KEEP;
constexpr std::size_t IRpc::LATE_RESULTS_MAX;

/** @brief Message types of the OCPP-J frames */
static constexpr unsigned int MESSAGE_TYPE_CALL       = 2u;
static constexpr unsigned int MESSAGE_TYPE_CALLRESULT = 3u;
// checkFrameHead() accepts the range from CALL to CALLERROR, so the three values must stay
// consecutive.
static constexpr unsigned int MESSAGE_TYPE_CALLERROR  = 4u;

/** @brief Whether a text starts as a CALL does: '[' and the message type 2, spaces around them */
static bool startsAsCall(const char* text, size_t size)
{
    // Only the prefix is looked at, to pick the parser before any parsing is done. "[ 2, ..." and
    // also "[25, ..." give true; the latter is refused later by checkFrameHead().
    auto isSpace = [](char c) { return (c == ' ') || (c == '\t') || (c == '\n') || (c == '\r'); };
    size_t i     = 0;
    while ((i < size) && isSpace(text[i]))
    {
        i++;
    }
    if ((i == size) || (text[i] != '['))
    {
        return false;
    }
    i++;
    while ((i < size) && isSpace(text[i]))
    {
        i++;
    }
    return (i < size) && (text[i] == '2');
}

/** @brief Codes every stack answers with, in their OCPP 1.6 spelling */
static const char* const FORMATION_VIOLATION = "FormationViolation";

/** @brief The OCPP 2.0.1 spelling of an OCPP-J error code */
static const std::string& spelling201(const std::string& code)
{
    static const std::string format_violation     = "FormatViolation";
    static const std::string occurrence_violation = "OccurrenceConstraintViolation";
    // The result refers either to a static string or to the argument itself, so the argument must
    // outlive the use of the result. Codes without a different spelling pass through unchanged.
    if (code == FORMATION_VIOLATION)
    {
        return format_violation;
    }
    if (code == "OccurenceConstraintViolation")
    {
        return occurrence_violation;
    }
    return code;
}

/** @brief Appends a text as JSON string */
static void appendString(std::string& frame, const std::string& text)
{
    // The writer adds the quotes and escapes, so a quote or backslash in an id, action or
    // description cannot break the frame around it. Passing the size keeps embedded NUL bytes,
    // which are written as escapes.
    rapidjson::StringBuffer                    buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    frame.append(buffer.GetString(), buffer.GetSize());
}

/** @brief Appends a JSON value as compact text */
static void appendJson(std::string& frame, const rapidjson::Value& value)
{
    rapidjson::StringBuffer                    buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    frame.append(buffer.GetString(), buffer.GetSize());
}

// Nothing runs yet after construction. A null pool makes start() create a receive thread for this
// link; otherwise the pool's threads handle its requests.
RpcBase::RpcBase(RpcPool* pool, std::chrono::milliseconds late_result_keep)
    : m_pool(pool),
      m_rpc_listener(nullptr),
      m_spies(),
      m_transaction_id(0),
      m_call_mutex(),
      m_requests_queue(),
      m_results_queue(),
      m_rx_thread(),
      m_rpc_owner(),
      m_rx_enabled(false),
      m_format_violation_code("InternalError"),
      m_ocpp201_codes(false),
      m_late_mutex(),
      m_accepted_ids(),
      m_gave_up(),
      m_late_listener(nullptr),
      m_late_result_keep(late_result_keep)
{
}

RpcBase::~RpcBase()
{
    stop();
}

bool RpcBase::call(const std::string&        action,
                   const rapidjson::Document& payload,
                   rapidjson::Document&       rpc_frame,
                   rapidjson::Value&          response,
                   std::string&               error_code,
                   std::string&               error_description,
                   std::chrono::milliseconds timeout,
                   Resend*                    resend)
{
    // The outputs are cleared before the first return, so a call refused for want of a connection
    // leaves no ids of an earlier use behind.
    if (resend != nullptr)
    {
        resend->sent.clear();
        resend->answered.clear();
    }
    if (!isConnected())
    {
        return false;
    }

    bool                        ret = false;
    std::lock_guard<std::mutex> lock(m_call_mutex);

    // The id is read under m_call_mutex and advanced at the end under the same lock, so two calls
    // cannot go out with the same number.
    const std::string unique_id = std::to_string(m_transaction_id.load());
    std::string       frame     = "[2, ";
    appendString(frame, unique_id);
    frame += ", ";
    appendString(frame, action);
    frame += ", ";
    appendJson(frame, payload);
    frame += "]";

    // A result to an earlier send of the request ends this call too. With this id "9" and earlier
    // ids {"7"}, a result carrying "7" or "9" is taken.
    std::vector<std::string> accepted{unique_id};
    if (resend != nullptr)
    {
        accepted.insert(accepted.end(), resend->earlier.begin(), resend->earlier.end());
    }
    auto isAccepted = [&accepted](const std::string& id)
    { return std::find(accepted.begin(), accepted.end(), id) != accepted.end(); };
    std::string answered_id;
    auto        take = [&](RpcMessage& message)
    {
        // The payload's memory belongs to the frame's allocator, so both are swapped out together;
        // a response kept without its rpc_frame would dangle. A CALLRESULT carries no error
        // strings, which leaves both error texts empty.
        rpc_frame.Swap(*message.rpc_frame);
        response.Swap(message.payload);
        error_code.clear();
        error_description.clear();
        if (message.error_code.IsString())
        {
            error_code.assign(message.error_code.GetString(), message.error_code.GetStringLength());
        }
        if (message.error_description.IsString())
        {
            error_description.assign(message.error_description.GetString(), message.error_description.GetStringLength());
        }
        answered_id = message.unique_id;
        ret         = true;
    };

    std::uint64_t links_lost = 0;
    {
        std::lock_guard<std::mutex> late_lock(m_late_mutex);
        // The ids are published before the frame is sent, because the answer may arrive on another
        // thread before send() returns. dispatchResult() takes the same lock, so it sees the new
        // ids together with the emptied queue.
        m_accepted_ids = accepted;
        links_lost     = m_links_lost;
        // Results received since the last call cannot be this one's
        m_results_queue.clear();
    }
    bool       lost = false;
    const bool sent = send(frame);
    if (sent)
    {
        if (resend != nullptr)
        {
            resend->sent = unique_id;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true)
        {
            // The remaining time is computed anew for each pass, so a result that is skipped does
            // not extend the timeout. Less than a millisecond past the deadline still gets one
            // last look at the queue with a wait of 0: -0.4 ms is cast to 0, while -1 ms ends the
            // loop.
            const auto remaining = deadline - std::chrono::steady_clock::now();
            if (remaining < std::chrono::nanoseconds(-999999))
            {
                break;
            }
            long long wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
            if (wait_ms < 0)
            {
                wait_ms = 0;
            }
            else if (wait_ms > static_cast<long long>(UINT_MAX - 1u))
            {
                // The wait must fit the unsigned parameter of pop(), so longer times are cut. With
                // a 32-bit unsigned int the longest wait is 4294967294 ms, and the call ends when
                // that has run out.
                wait_ms = static_cast<long long>(UINT_MAX - 1u);
            }
            std::shared_ptr<RpcMessage> message;
            if (!m_results_queue.pop(message, static_cast<unsigned int>(wait_ms)))
            {
                break;
            }
            if (!message)
            {
                // processDisconnected: no answer comes on a lost link
                lost = true;
                break;
            }
            if (isAccepted(message->unique_id))
            {
                take(*message);
                break;
            }
        }
    }
    std::vector<std::shared_ptr<RpcMessage>> leftover;
    {
        // From here to the end of the block no result can be dispatched and no link loss recorded.
        // The call's outcome is therefore settled in one step: once the ids are cleared and the
        // lock is released, a further result takes the late path.
        std::lock_guard<std::mutex> late_lock(m_late_mutex);
        m_accepted_ids.clear();
        // Every result handed over is taken now, or goes to the late listener below
        m_results_unreturned = 0;
        // Set in the same locked section that zeroes the count, so a request waiting in
        // processIncomingRequest() cannot slip through between the result being returned and its
        // hold beginning.
        m_result_held        = ret && (resend != nullptr) && resend->hold;
        m_results_returned.notify_all();
        // A result that came as the wait ended is still this call's
        std::shared_ptr<RpcMessage> message;
        while (!ret && m_results_queue.pop(message, 0))
        {
            if (message && isAccepted(message->unique_id))
            {
                take(*message);
            }
        }
        // The count also reveals a loss whose empty message was not popped, for example when the
        // wait ran out just before it. An answer already taken still counts, as the next condition
        // requires that there was none.
        lost = lost || (m_links_lost != links_lost);
        if (lost && !ret)
        {
            // Not an attempt: the request goes out again on the next link
            OCPP_LOG_WARNING << "RPC: " << action << " ended without an answer, its link was lost";
            if (resend != nullptr)
            {
                resend->sent.clear();
            }
        }
        else if (sent && (answered_id != unique_id))
        {
            // This send is still open when nothing answered or when an earlier send's result did.
            // With id "9" answered through "7", "9" is remembered, so its own result is later
            // reported as late instead of being dropped as unknown.
            rememberGaveUp(unique_id, action, (resend != nullptr) ? resend->awaited : std::function<bool()>(),
                           (resend != nullptr) && resend->answered_again);
            if ((resend != nullptr) && resend->gave_up)
            {
                // Runs with m_late_mutex held, which keeps dispatchResult() from delivering the
                // late result first. The callback must therefore not call releaseResult() or
                // anything else that takes this lock.
                resend->gave_up(unique_id);
            }
        }
        if (ret)
        {
            // The answered id may be an earlier send that was remembered when it gave up. Its
            // entry goes, so that a repeated result is not taken for its first late one.
            m_gave_up.erase(std::remove_if(m_gave_up.begin(), m_gave_up.end(),
                                           [&](const GaveUp& g) { return g.unique_id == answered_id; }),
                            m_gave_up.end());
            if ((resend != nullptr) && resend->answered_again)
            {
                // The same id answered once more is a further answer of the request
                rememberGaveUp(answered_id, action, std::function<bool()>(), true, true);
                resend->answered_again(answered_id);
            }
            // Another send's result that came with the one taken is a late result of that send
            while (m_results_queue.pop(message, 0))
            {
                if (message)
                {
                    leftover.push_back(std::move(message));
                }
            }
        }
    }
    // dispatchResult() locks m_late_mutex itself, so this has to wait until the block above has
    // released it. m_call_mutex is still held, so no other call can have set accepted ids and
    // these results take the late path.
    for (auto& result : leftover)
    {
        dispatchResult(std::move(result));
    }
    if ((resend != nullptr) && ret)
    {
        resend->answered = answered_id;
    }

    // Counting in unsigned arithmetic avoids signed overflow: after 2147483647 the id continues at
    // -2147483648. The number is used up even when send() failed.
    m_transaction_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_transaction_id.load()) + 1u);
    return ret;
}

void RpcBase::registerLateResultListener(IRpc::ILateResultListener* listener)
{
    // Waits for a late result being handed over
    std::lock_guard<std::mutex> lock(m_late_mutex);
    m_late_listener = listener;
}

/** @brief Whether a caller still waits for the answer of a call that gave up */
static bool isAwaited(const std::function<bool()>& awaited)
{
    return awaited && awaited();
}

void RpcBase::forgetGaveUp(std::size_t keep)
{
    // The oldest first, of the calls no caller waits for
    const auto  now    = std::chrono::steady_clock::now();
    // The caller must hold m_late_mutex. Awaited calls are left out of the count, so they do not
    // push others out.
    std::size_t others = 0;
    for (const GaveUp& g : m_gave_up)
    {
        others += isAwaited(g.awaited) ? 0u : 1u;
    }
    for (auto it = m_gave_up.begin(); it != m_gave_up.end();)
    {
        // Entries are appended in time order, so going from the front drops the oldest first. With
        // 64 entries, none awaited and keep at 63, the first is erased, the count falls to 63, and
        // the others stay unless they are older than m_late_result_keep.
        if (isAwaited(it->awaited) || ((others <= keep) && (now - it->at <= m_late_result_keep)))
        {
            ++it;
            continue;
        }
        it = m_gave_up.erase(it);
        others--;
    }
}

void RpcBase::rememberGaveUp(const std::string& unique_id,
                             const std::string& action,
                             std::function<bool()> awaited,
                             bool                  again,
                             bool                  answered)
{
    // Room is made for the new entry first: at most 63 calls that nobody awaits remain, so the
    // push brings them to 64 at most. The caller must hold m_late_mutex.
    forgetGaveUp(LATE_RESULTS_MAX - 1u);
    m_gave_up.push_back(GaveUp{unique_id, action, std::chrono::steady_clock::now(), std::move(awaited), again, answered});
}

void RpcBase::releaseResult()
{
    std::lock_guard<std::mutex> lock(m_late_mutex);
    // Ends the hold and wakes the requests waiting in processIncomingRequest(). Without a hold in
    // force this changes nothing.
    m_result_held = false;
    m_results_returned.notify_all();
}

void RpcBase::dispatchResult(std::shared_ptr<RpcMessage> message)
{
    // The lock is held through the listener call at the end. That is what makes
    // registerLateResultListener() wait for a hand-over, and it means the listener must not call
    // back into a method that takes m_late_mutex, such as releaseResult().
    std::lock_guard<std::mutex> lock(m_late_mutex);
    if (std::find(m_accepted_ids.begin(), m_accepted_ids.end(), message->unique_id) != m_accepted_ids.end())
    {
        if (!m_results_queue.push(std::move(message)))
        {
            OCPP_LOG_WARNING << "RPC: result dropped, no call waits for so many";
            return;
        }
        // Counts results queued but not yet taken by the call; requests wait until call() sets it
        // back to 0. A result that could not be queued is not counted, as no call would return it.
        m_results_unreturned++;
        return;
    }
    forgetGaveUp(LATE_RESULTS_MAX);
    const auto it = std::find_if(m_gave_up.begin(), m_gave_up.end(),
                                 [&](const GaveUp& g) { return g.unique_id == message->unique_id; });
    if (it == m_gave_up.end())
    {
        OCPP_LOG_WARNING << "RPC: result " << message->unique_id << " dropped, it answers no call";
        return;
    }
    // Both values are copied before the entry may be erased, since the iterator is invalid
    // afterwards.
    const std::string action   = it->action;
    const bool        answered = it->answered;
    // An entry for repeated answers stays and is marked, so the next result with the same id is
    // still delivered but logged as a repeat. Other entries serve for one result, and a second one
    // is dropped as answering no call.
    if (it->again)
    {
        it->answered = true;
    }
    else
    {
        m_gave_up.erase(it);
    }
    if (answered)
    {
        OCPP_LOG_WARNING << "RPC: " << action << " " << message->unique_id << " answered again";
    }
    else
    {
        OCPP_LOG_WARNING << "RPC: " << action << " " << message->unique_id << " answered after its call gave up";
    }
    if (m_late_listener != nullptr)
    {
        std::string error_code;
        std::string error_description;
        if (message->error_code.IsString())
        {
            error_code.assign(message->error_code.GetString(), message->error_code.GetStringLength());
        }
        if (message->error_description.IsString())
        {
            error_description.assign(message->error_description.GetString(), message->error_description.GetStringLength());
        }
        if (m_late_listener->rpcLateResult(message->unique_id, action, *message->rpc_frame, message->payload, error_code,
                                           error_description))
        {
            // Set before the lock is released, so a request that checks afterwards finds the hold
            // in place and waits for releaseResult().
            m_result_held = true;
        }
    }
}

void RpcBase::start()
{
    // Either member being set means the link is already started, so a second start() has no
    // effect. stop() resets them, which allows a new start.
    if (m_rx_thread || m_rpc_owner)
    {
        return;
    }
    m_transaction_id = std::rand();
    m_requests_queue.setEnable(true);
    m_results_queue.setEnable(true);
    if (m_pool != nullptr)
    {
        m_rpc_owner = std::make_shared<RpcMessageOwner>(*this);
    }
    else
    {
        // The flag must be true before the thread exists, or rxThread() could find it false and
        // end at once.
        m_rx_enabled = true;
        m_rx_thread  = std::make_unique<std::thread>(&RpcBase::rxThread, this);
    }
}

void RpcBase::stop()
{
    if (!m_rx_thread && !m_rpc_owner)
    {
        return;
    }
    m_results_queue.setEnable(false);
    // Cleared before the request queue is disabled, so a receive thread that comes out of pop()
    // finds its loop condition false and ends.
    m_rx_enabled = false;
    m_requests_queue.setEnable(false);
    if (m_rpc_owner)
    {
        {
            // A pool thread holds this mutex while it handles a request of the link, so taking it
            // waits for a running handler. Messages still in the pool's queue share the owner
            // object, find it disabled and are skipped without touching the link.
            std::lock_guard<std::mutex> lock(m_rpc_owner->mutex);
            m_rpc_owner->enabled = false;
        }
        m_rpc_owner.reset();
    }
    else
    {
        // A stop requested by a handler on the receive thread cannot join that thread
        if (std::this_thread::get_id() == m_rx_thread->get_id())
        {
            m_rx_thread->detach();
        }
        else
        {
            m_rx_thread->join();
        }
        m_rx_thread.reset();
    }
    m_requests_queue.clear();
    m_results_queue.clear();
}

void RpcBase::processDisconnected()
{
    std::lock_guard<std::mutex> lock(m_late_mutex);
    // No result of the lost link's calls comes on the next one
    m_gave_up.clear();
    m_links_lost++;
    if (!m_accepted_ids.empty())
    {
        // Wakes the call in progress (an empty message is the loss); a full queue holds results
        // the call takes first, and it still sees the count changed as it ends
        m_results_queue.push(std::shared_ptr<RpcMessage>());
    }
}

bool RpcBase::send(const std::string& msg)
{
    for (IRpc::ISpy* spy : m_spies)
    {
        // Spies are told before the transport is tried, so they also see frames whose sending then
        // fails.
        spy->rcpMessageSent(msg);
    }
    return doSend(msg);
}

void RpcBase::processReceivedData(const void* data, size_t size)
{
    // The text is copied only when a spy is there to read it.
    if (!m_spies.empty())
    {
        const std::string text(static_cast<const char*>(data), size);
        for (IRpc::ISpy* spy : m_spies)
        {
            spy->rcpMessageReceived(text);
        }
    }

    // The frame's own copy of the text holds its strings; nesting is parsed without recursion.
    // A CALL is handled and dropped: its frame is parsed in recycled memory. A result's frame
    // goes to the caller, in a document of its own.
    const char* text = static_cast<const char*>(data);
    FrameFault  fault;
    if (startsAsCall(text, size))
    {
        auto call_frame = std::make_unique<ocpp::json::FrameDocument>();
        if (!call_frame->parse(text, size))
        {
            fault.description = "Frame is not valid JSON";
        }
        else
        {
            decodeCall(std::move(call_frame), fault);
        }
    }
    else
    {
        auto rpc_frame = std::make_unique<rapidjson::Document>();
        if (!ocpp::json::parseInPlace(*rpc_frame, text, size))
        {
            fault.description = "Frame is not valid JSON";
        }
        else
        {
            decodeResult(std::move(rpc_frame), fault);
        }
    }
    // A description that is set marks the fault, and the decoders leave it null on success.
    // Malformed results are answered with a CALLERROR as well, not only malformed requests.
    if (fault.description != nullptr)
    {
        sendCallError(fault.unique_id, fault.code, fault.description);
    }
}

/** @brief Checks the parts every frame shares; on failure fills the fault, with the id when it can be read */
static bool checkFrameHead(const rapidjson::Value& frame, RpcBase::FrameFault& fault)
{
    if (!frame.IsArray())
    {
        fault.description = "Frame is not an array";
        return false;
    }
    // The id is read before the message type is judged, so that the error can name the frame it
    // answers. For [9, "a1"] the fault carries "a1" along with "Unknown message type".
    if ((frame.Size() < 2u) || !frame[1].IsString())
    {
        fault.description = "Message id is not a string";
        return false;
    }
    fault.unique_id.assign(frame[1].GetString(), frame[1].GetStringLength());
    // The type must be written as an integer: RapidJSON reads 2.0 as a double, for which IsUint()
    // is false.
    if (!frame[0].IsUint() || (frame[0].GetUint() < MESSAGE_TYPE_CALL) || (frame[0].GetUint() > MESSAGE_TYPE_CALLERROR))
    {
        fault.description = "Unknown message type";
        return false;
    }
    return true;
}

bool RpcBase::decodeCall(std::unique_ptr<ocpp::json::FrameDocument> call_frame, FrameFault& fault)
{
    rapidjson::Document& frame = call_frame->document();
    if (!checkFrameHead(frame, fault))
    {
        return false;
    }
    if (frame[0].GetUint() != MESSAGE_TYPE_CALL)
    {
        fault.description = "Unknown message type";
        return false;
    }
    if (frame.Size() != 4u)
    {
        fault.description = "CALL must have 4 elements";
        return false;
    }
    if (!frame[2].IsString())
    {
        fault.description = "Action is not a string";
        return false;
    }
    if (!frame[3].IsObject())
    {
        fault.code        = FORMATION_VIOLATION;
        fault.description = "Payload is not an object";
        return false;
    }
    // The id and action are separate strings, so they remain usable for the log and the fault
    // after the message has been moved into a queue.
    const std::string& unique_id = fault.unique_id;
    const std::string  action(frame[2].GetString(), frame[2].GetStringLength());
    rapidjson::Value&  payload = frame[3];
    auto               message = std::make_shared<RpcMessage>(unique_id, action, std::move(call_frame));
    // RapidJSON assignment moves the value and leaves null in the frame's array. The payload still
    // points into the frame's memory, which is why the message takes over the frame as well. The
    // reference stays usable because moving the unique_ptr does not move the document.
    message->payload           = payload;
    bool queued;
    if (m_pool != nullptr)
    {
        // The pool's queue is shared by several links, so the message carries its owner, through
        // which the pool thread finds the link and checks that it is still enabled.
        message->owner = m_rpc_owner;
        queued         = m_pool->m_requests_queue.push(std::move(message));
    }
    else
    {
        queued = m_requests_queue.push(std::move(message));
    }
    if (!queued)
    {
        OCPP_LOG_WARNING << "RPC: " << action << " refused, too many requests are waiting for their handler";
        // A refused request is answered with an error, so the peer does not have to wait for its
        // timeout.
        fault.code        = "GenericError";
        fault.description = "Too many requests are waiting";
        return false;
    }
    return true;
}

bool RpcBase::decodeResult(std::unique_ptr<rapidjson::Document> rpc_frame, FrameFault& fault)
{
    rapidjson::Document& frame = *rpc_frame;
    if (!checkFrameHead(frame, fault))
    {
        return false;
    }
    const unsigned int          type  = frame[0].GetUint();
    const size_t                count = frame.Size();
    std::shared_ptr<RpcMessage> message;
    if (type == MESSAGE_TYPE_CALLRESULT)
    {
        // A CALLRESULT is [3, id, payload]; a CALLERROR is [4, id, code, description, details],
        // hence the 5 elements checked below.
        if (count != 3u)
        {
            fault.description = "CALLRESULT must have 3 elements";
            return false;
        }
        if (!frame[2].IsObject())
        {
            fault.description = "Payload is not an object";
            return false;
        }
        message          = std::make_shared<RpcMessage>(fault.unique_id, std::move(rpc_frame));
        message->payload = frame[2];
    }
    else if (type == MESSAGE_TYPE_CALLERROR)
    {
        if (count != 5u)
        {
            fault.description = "CALLERROR must have 5 elements";
            return false;
        }
        if (!frame[2].IsString() || !frame[3].IsString())
        {
            fault.description = "Error code or description is not a string";
            return false;
        }
        if (!frame[4].IsObject())
        {
            fault.description = "Error details are not an object";
            return false;
        }
        message = std::make_shared<RpcMessage>(fault.unique_id, std::move(rpc_frame));
        // These values are moved out of the frame and point into its memory until call() or
        // dispatchResult() copies them to strings. Only this branch sets them, which is how a
        // CALLERROR is told from a CALLRESULT later.
        message->error_code        = frame[2];
        message->error_description = frame[3];
        message->payload           = frame[4];
    }
    else
    {
        // A CALL that does not start as one (a message type written as 2.0 or 2e0)
        fault.description = "Unknown message type";
        return false;
    }
    dispatchResult(std::move(message));
    return true;
}

void RpcBase::processIncomingRequest(std::shared_ptr<RpcMessage>& rpc_message)
{
    if (m_rpc_listener == nullptr)
    {
        return;
    }
    {
        // A request is read after the results that came before it: their calls act on them first
        std::unique_lock<std::mutex> lock(m_late_mutex);
        // Waits until the waiting call has taken its results and no hold is in force, for at most
        // RESULT_HOLD_MAX, so a missing releaseResult() cannot block requests for good.
        if (!m_results_returned.wait_for(lock, RESULT_HOLD_MAX,
                                         [this] { return (m_results_unreturned == 0) && !m_result_held; }))
        {
            OCPP_LOG_WARNING << "RPC: " << rpc_message->action << " read before the result received ahead of it was acted on";
            // The overdue hold is dropped, so the requests queued behind this one do not each wait
            // the full time for it again.
            m_result_held = false;
        }
    }

    rapidjson::Document response;
    response.SetObject();
    std::string error_code;
    std::string error_description;
    std::string frame;
    bool        handled = false;
    try
    {
        handled = m_rpc_listener->rpcCallReceived(rpc_message->action, rpc_message->payload, response, error_code,
                                                  error_description);
        if (handled)
        {
            // The answer is built inside the try block but sent after it. An exception while
            // writing the response thus becomes a CALLERROR, while one thrown by send() cannot
            // lead to a second answer for the same id.
            frame = "[3, ";
            appendString(frame, rpc_message->unique_id);
            frame += ", ";
            appendJson(frame, response);
            frame += "]";
        }
    }
    catch (const std::logic_error& e)
    {
        // Converter and JSON checks raise logic errors on malformed payloads
        OCPP_LOG_ERROR << "RPC: exception while handling " << rpc_message->action << ": " << e.what();
        // std::logic_error has to be caught before its base std::exception. Here the exception's
        // text is sent to the peer, whereas the handlers below send an empty description.
        sendCallError(rpc_message->unique_id, m_format_violation_code, e.what());
        return;
    }
    catch (const std::exception& e)
    {
        OCPP_LOG_ERROR << "RPC: exception while handling " << rpc_message->action << ": " << e.what();
        sendCallError(rpc_message->unique_id, "InternalError", "");
        return;
    }
    catch (...)
    {
        OCPP_LOG_ERROR << "RPC: unknown exception while handling " << rpc_message->action;
        sendCallError(rpc_message->unique_id, "InternalError", "");
        return;
    }

    if (handled)
    {
        send(frame);
    }
    else if (!error_code.empty())
    {
        sendCallError(rpc_message->unique_id, error_code, error_description);
    }
}

void RpcBase::sendCallError(const std::string& unique_id,
                            const std::string& error_code,
                            const std::string& error_description)
{
    std::string frame = "[4, ";
    appendString(frame, unique_id);
    frame += ", ";
    // The spelling is converted at this one place, so callers pass the 1.6 form. With
    // m_ocpp201_codes set, "FormationViolation" goes out as "FormatViolation". The error details
    // are always an empty object.
    appendString(frame, m_ocpp201_codes ? spelling201(error_code) : error_code);
    frame += ", ";
    appendString(frame, error_description);
    frame += ", {}]";
    send(frame);
}

void RpcBase::rxThread()
{
    ocpp::helpers::setThreadName("OCPP-RPC-Rx");
    while (m_rx_enabled)
    {
        std::shared_ptr<RpcMessage> message;
        // A pop() without a message leads back to the loop condition, which is how the thread
        // notices stop().
        if (m_requests_queue.pop(message))
        {
            processIncomingRequest(message);
        }
    }
}

RpcPool::RpcPool() : m_requests_queue(), m_threads(), m_running(false) { }

RpcPool::~RpcPool()
{
    stop();
}

bool RpcPool::start(unsigned int count)
{
    // A pool that is running or asked for no threads is refused and left as it is.
    if (m_running || (count == 0u))
    {
        return false;
    }
    m_running = true;
    m_requests_queue.setEnable(true);
    for (unsigned int i = 0; i < count; i++)
    {
        m_threads.push_back(std::make_unique<std::thread>(&RpcPool::rxThread, this));
    }
    return true;
}

bool RpcPool::stop()
{
    if (!m_running)
    {
        return false;
    }
    m_running = false;
    m_requests_queue.setEnable(false);
    // The threads are joined before the queue is cleared, so a request being handled is finished
    // and those still waiting are discarded unanswered. As it joins its own threads, stop() must
    // not be called from one of them.
    for (auto& thread : m_threads)
    {
        thread->join();
    }
    m_threads.clear();
    m_requests_queue.clear();
    return true;
}

void RpcPool::rxThread()
{
    ocpp::helpers::setThreadName("OCPP-RPC-Pool");
    while (m_running)
    {
        std::shared_ptr<RpcBase::RpcMessage> message;
        if (m_requests_queue.pop(message) && message->owner)
        {
            // Held for the whole handling: requests of one link run one at a time even with
            // several pool threads, and the link's stop() cannot finish while its handler runs.
            // The message's shared owner keeps the mutex alive after the link has let go of it.
            std::lock_guard<std::mutex> lock(message->owner->mutex);
            if (message->owner->enabled)
            {
                message->owner->rpc->processIncomingRequest(message);
            }
        }
    }
}

} // namespace rpc
} // namespace ocpp
