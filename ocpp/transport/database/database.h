#ifndef OCPP_DATABASE_DATABASE_H
#define OCPP_DATABASE_DATABASE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ocpp {
namespace database {

/** @brief Owner of one SQLite connection, preparing statements on it */
class Database {
public:
    /** @brief One prepared statement; parameter and column indexes count from 0 */
    class Query {
        friend class Database;

    public:
        virtual ~Query();

        Query(const Query&) = delete;
        Query& operator=(const Query&) = delete;

        bool bind(int index);
        bool bind(int index, const std::vector<std::uint8_t>& value);
        bool bind(int index, double value);
        bool bind(int index, int value);
        bool bind(int index, bool value);
        bool bind(int index, unsigned int value);
        bool bind(int index, long value);
        bool bind(int index, unsigned long value);
        /** @brief Text up to its first NUL byte, copied by SQLite */
        bool bind(int index, const std::string& value);
        /** @brief Text up to its first NUL byte, copied by SQLite; null binds SQL NULL */
        bool bind(int index, const char* value);

        /** @brief Steps once; true on done or on a first row (hasRows() then true) */
        bool exec();
        bool hasRows() const { return m_has_rows; }
        /** @brief Steps once more; true when a further row is readable */
        bool next();
        /** @brief Resets the statement for the next run; bindings stay */
        void reset();

        std::string lastError() const;

        bool isNull(int column);
        int getInt32(int column);
        unsigned int getUInt32(int column);
        bool getBool(int column);
        std::int64_t getInt64(int column);
        std::uint64_t getUInt64(int column);
        double getFloat(int column);
        /** @brief Text of the column; a NULL column raises std::logic_error */
        std::string getString(int column);
        std::vector<std::uint8_t> getBlob(int column);

    private:
        Query(Database& database, sqlite3_stmt* statement);

        Database& m_database;
        sqlite3_stmt* m_statement;
        bool m_has_rows;
    };

    /** @brief Groups the statements of its scope into one transaction, committed when it ends.
     *         One scope runs at a time; a scope opened inside another on the same thread joins it.
     *         Statements of other threads that take no scope run inside an open one. */
    class Transaction {
    public:
        /** @param durable the commit reaches the disk before the scope ends (a power loss keeps it);
         *                 otherwise only a process kill is survived until the next checkpoint */
        explicit Transaction(Database& database, bool durable = false);
        /** @brief commit() unless the scope already ended */
        ~Transaction();

        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

        /** @brief False when the transaction could not begin (its statements then run one by one) */
        bool began() const { return m_began; }
        /** @brief Ends the scope; the outermost one commits. False when the transaction did not
         *         begin, was rolled back or its commit failed (it is then rolled back). */
        bool commit();
        /** @brief Ends the scope and gives up the whole transaction, outer scopes' statements included */
        void rollback();

    private:
        bool end(bool keep);

        Database& m_database;
        bool m_began;
        bool m_ended;
    };

    Database();
    virtual ~Database();

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    /** @brief Opens (or creates) a file; false when a connection is already held */
    bool open(const std::string& path);
    /** @brief Closes the connection; false when none is held */
    bool close();
    /** @brief SQLite's text of the last error, empty without a connection */
    std::string lastError() const;
    /** @brief Prepares the first statement of sql; null on failure or without a connection */
    std::unique_ptr<Query> query(const std::string& sql);

private:
    /** @brief Runs a statement without rows; false on failure */
    bool run(const char* sql);

    sqlite3* m_db;
    /** @brief Held by the open transaction scope */
    std::recursive_mutex m_transaction_mutex;
    /** @brief Nesting depth of the open scopes (under m_transaction_mutex) */
    unsigned int m_transaction_depth;
    /** @brief The open transaction's commit must reach the disk (under m_transaction_mutex) */
    bool m_transaction_durable;
    /** @brief The open transaction began (under m_transaction_mutex) */
    bool m_transaction_began;
    /** @brief A scope gave the open transaction up (under m_transaction_mutex) */
    bool m_transaction_abandoned;
};

}  // namespace database
}  // namespace ocpp

#endif  // OCPP_DATABASE_DATABASE_H
