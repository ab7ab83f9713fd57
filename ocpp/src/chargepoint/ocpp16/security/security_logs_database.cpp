/*
 * Keeps security events in a bounded database table and writes a time range of them to a CSV file.
 * initDatabaseTable has to run first, because it prepares the statements that log and clear
 * execute; while those are absent, both return false. One mutex covers the whole reset, bind and
 * execute sequence of a statement, so threads never share one that is half bound. An export opens
 * its file, gathers the rows as text under that mutex, and writes them out after releasing it.
 */
#include "chargepoint/ocpp16/security/security_logs_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "database/bounded_table.h"
#include "tools/log/logger.h"

namespace ocpp {
namespace chargepoint {

using ocpp::types::DateTime;
using ocpp::types::Optional;

namespace {

// Passed to boundTable; the SQL texts below spell the same name out, so a rename has to reach them
// too.
const char* const TABLE = "SecurityLogs";

/** Opens the export file for writing: a new file of mode 0600, or an existing regular file,
 *  emptied; never through a symbolic link. -1 on failure. */
int openExportFile(const std::string& path) {
    // O_NONBLOCK: a FIFO planted at the path fails at once instead of blocking
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat info;
    // The checks use the open descriptor, not the path, so the file examined is the one later
    // written. Truncation waits until the file is known to be regular, and fchmod is needed
    // because the mode given to open applies only to a file it creates.
    if ((::fstat(fd, &info) != 0) || !S_ISREG(info.st_mode) || (::ftruncate(fd, 0) != 0) ||
        (::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped: if 6 of 10
// bytes are taken, the next call offers the last 4. A call interrupted by a signal is repeated;
// other errors end the export.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// For example a"b,c becomes "a""b,c", while plain text and empty text come back unchanged.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

SecurityLogsDatabase::SecurityLogsDatabase(const ocpp::config::IChargePointConfig& stack_config,
                                           ocpp::database::Database& database)
    : m_stack_config(stack_config), m_database(database), m_mutex(), m_clear_query(), m_insert_query() {}

SecurityLogsDatabase::~SecurityLogsDatabase() {}

void SecurityLogsDatabase::initDatabaseTable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const unsigned int max_entries = m_stack_config.securityLogMaxEntriesCount();
    // Dropping the statements is what switches the log off: log and clear test them for null. The
    // table is neither created nor emptied here.
    if (max_entries == 0) {
        m_clear_query.reset();
        m_insert_query.reset();
        return;
    }
    auto create = m_database.query(
        "CREATE TABLE IF NOT EXISTS SecurityLogs ("
        "[id] INTEGER PRIMARY KEY AUTOINCREMENT,"
        "[timestamp] BIGINT,"
        "[type] VARCHAR(50),"
        "[message] VARCHAR(255),"
        "[critical] BOOLEAN);");
    if (!create || !create->exec()) {
        OCPP_LOG_ERROR << "Could not create security logs table  : " << m_database.lastError();
    } else {
        // Created when missing; a changed bound replaces it and trims the table at once
        std::string error;
        if (!ocpp::database::boundTable(m_database, TABLE, max_entries, error)) {
            OCPP_LOG_ERROR << "Could not create security logs trigger  : " << error;
        }
    }
    m_clear_query = m_database.query("DELETE FROM SecurityLogs WHERE TRUE;");
    // The NULL lets the database assign the id, which gives the export its insertion order.
    m_insert_query = m_database.query("INSERT INTO SecurityLogs VALUES (NULL, ?, ?, ?, ?);");
}

bool SecurityLogsDatabase::log(const std::string& type, const std::string& message, bool critical,
                               const DateTime& time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_insert_query) {
        return false;
    }
    // Parameters are numbered from 0. The chain stops at the first bind that fails, so the insert
    // never runs with a value left over or missing, and the error text is read before the closing
    // reset.
    m_insert_query->reset();
    const bool ok = m_insert_query->bind(0, static_cast<std::int64_t>(time.timestamp())) &&
                    m_insert_query->bind(1, type) && m_insert_query->bind(2, message) &&
                    m_insert_query->bind(3, critical) && m_insert_query->exec();
    if (!ok) {
        OCPP_LOG_ERROR << "Unable to store security log : " << m_insert_query->lastError();
    }
    m_insert_query->reset();
    return ok;
}

bool SecurityLogsDatabase::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_clear_query) {
        return false;
    }
    m_clear_query->reset();
    const bool ok = m_clear_query->exec();
    if (!ok) {
        OCPP_LOG_ERROR << "Unable to clear security logs : " << m_clear_query->lastError();
    }
    m_clear_query->reset();
    return ok;
}

bool SecurityLogsDatabase::exportSecurityEvents(const std::string& path, const Optional<DateTime>& from,
                                                const Optional<DateTime>& to) {
    // Opening comes first, so a refused path costs no query. From here on, each early return has
    // to close fd.
    const int fd = openExportFile(path);
    if (fd < 0) {
        OCPP_LOG_ERROR << "Unable to create export file : " << path;
        return false;
    }

    // The rows are read under the store's lock, so that no insert or clear runs in between
    std::string text = "Timestamp,Type,Message\n";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto query = m_database.query(
            "SELECT timestamp, type, message FROM SecurityLogs WHERE timestamp >= ? AND timestamp <= ? ORDER BY id;");
        if (!query) {
            OCPP_LOG_ERROR << "Unable to retrieve logs : " << m_database.lastError();
            ::close(fd);
            return false;
        }
        // An open bound becomes the lowest or highest 64-bit value, so one statement serves all
        // four combinations of from and to.
        const std::int64_t lowest =
            from.isSet() ? static_cast<std::int64_t>(from.value().timestamp()) : std::numeric_limits<std::int64_t>::min();
        const std::int64_t highest =
            to.isSet() ? static_cast<std::int64_t>(to.value().timestamp()) : std::numeric_limits<std::int64_t>::max();
        if (!query->bind(0, lowest) || !query->bind(1, highest) || !query->exec()) {
            OCPP_LOG_ERROR << "Unable to retrieve logs : " << query->lastError();
            ::close(fd);
            return false;
        }
        // hasRows tells whether the executed query already stands on a row, and next moves on. A
        // null type or message becomes an empty field, which keeps three columns on the line.
        for (bool row = query->hasRows(); row; row = query->next()) {
            text += std::to_string(query->getInt64(0));
            text += ',';
            text += csvField(query->isNull(1) ? std::string() : query->getString(1));
            text += ',';
            text += csvField(query->isNull(2) ? std::string() : query->getString(2));
            text += '\n';
        }
    }
    // The mutex is free by now, so a slow disk does not hold up threads that log events.
    const bool written = writeAll(fd, text);
    // close runs even after a failed write, and its result counts because some file systems report
    // a write error only then.
    const bool closed = (::close(fd) == 0);
    if (!written || !closed) {
        OCPP_LOG_ERROR << "Unable to write export file : " << path;
        return false;
    }
    return true;
}

}  // namespace chargepoint
}  // namespace ocpp
