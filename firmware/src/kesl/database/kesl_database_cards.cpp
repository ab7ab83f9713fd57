// The card store: table rfid_cards.

#include <map>

#include "kesl/database/kesl_database.h"
#include "kesl/database/kesl_database_detail.h"
#include "kesl/rfid/uid_mask.h"

namespace kesl {

using detail::dec;
using detail::flag;

namespace {

// Column list shared by the lookups and listings that fill an RFIDCardData. Cells are read back by
// column name in rowToRFIDCard, so a field decoded there needs its column here.
// getRFIDCardListUpdate and markRFIDCardsAsSent compare whole rows read through this list, so both
// have to keep using it. The trailing space lets a WHERE or LIMIT clause be appended directly.
constexpr char const* kCardColumns =
    "SELECT id, uid, name, added_at, expire_at, last_use_at, last_session_energy, overall_energy, energy_credit, "
    "use_energy_credit, suspended, expires, updated, uuid, sync_version, card_technology, desfire_version "
    "FROM rfid_cards ";

constexpr char const* kCardQueryFailed = "[Database] Could not execute RFID card query [{}]";
constexpr char const* kCardCommitFailed = "[Database] Could not commit RFID card [{}]";

// Reads the first row of a single-card lookup into `card`.
zyl::ErrorE lookupCard(SQLITE3_QUERY const& query, kesl::rfid::RFIDCardData& card) {
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, kCardQueryFailed, rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    // An empty result is an ordinary answer for a lookup, so it is logged at debug level and
    // reported as NotFound. That keeps an unknown card apart from a failed query, which gives
    // ExecutionError.
    if (rows.empty()) {
        LOG_DEBUG("[Database] No data [{}]", detail::kEmpty);
        return zyl::ErrorE::NotFound;
    }
    if (!rowToRFIDCard(rows.front(), index, card)) {
        LOG_ERROR("[Database] RFID card row has missing or invalid UUID");
        return zyl::ErrorE::ExecutionError;
    }
    return zyl::ErrorE::Ok;
}

// Cards of the query's rows; with `snapshot`, each card's row as read, by internal id.
zyl::ErrorE listCards(SQLITE3_QUERY const& query, std::vector<kesl::rfid::RFIDCardData>& out,
                      std::map<uint32_t, SQLite3Row>* snapshot = nullptr) {
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, kCardQueryFailed, rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (rows.empty()) {
        LOG_DEBUG("[Database] No data [{}]", detail::kEmpty);
        return zyl::ErrorE::Ok;
    }
    // A row whose id cannot be decoded is logged and skipped, and the rest of the list still goes
    // out. The result can therefore be shorter than the number of rows the query returned, and
    // still be Ok.
    for (auto const& row : rows) {
        kesl::rfid::RFIDCardData card;
        if (!rowToRFIDCard(row, index, card)) {
            LOG_ERROR("[Database] RFID card row has missing or invalid UUID");
            continue;
        }
        // The raw row is stored before the card is moved into `out`, because the key is read from
        // the card. markRFIDCardsAsSent later looks the row up by this same id value.
        if (snapshot != nullptr) {
            (*snapshot)[card.internal_id.value().value()] = row;
        }
        out.push_back(std::move(card));
    }
    return zyl::ErrorE::Ok;
}

}  // namespace

// Decodes one row into a card and returns false when the uuid cell holds no valid internal id.
// That check comes first, so on failure none of the card's fields have been set. The other cells
// each pass a fallback value and cannot make the decoding fail.
bool rowToRFIDCard(SQLite3Row const& row, ColumnIndex const& index, kesl::rfid::RFIDCardData& card) {
    auto const id = kesl::cp::InternalId::fromString(getStr(row, index, "uuid", ""));
    if (!id.hasValue()) {
        return false;
    }
    card.internal_id.set(*id);
    kesl::cp::InternalId::reserve(*id);
    card.uid.set(getStr(row, index, "uid", ""));
    card.name.set(getStr(row, index, "name", ""));
    card.added_at.set(getNum<long>(row, index, "added_at", 0));
    card.expire_at.set(getNum<long>(row, index, "expire_at", 0));
    card.last_use_at.set(getNum<long>(row, index, "last_use_at", 0));
    card.last_session_energy.set(getNum<unsigned long>(row, index, "last_session_energy", 0));
    card.overall_energy.set(getNum<unsigned long>(row, index, "overall_energy", 0));
    card.sync_version.set(getNum<unsigned long>(row, index, "sync_version", 0));
    card.credit_enabled.set(getBool(row, index, "use_energy_credit", false));
    // The credit amount is set only when credit is switched on for the card. Otherwise the field
    // stays as the caller passed it in, so credit_enabled has to be checked before credit is used.
    if (card.credit_enabled.value()) {
        card.credit.set(getNum<float>(row, index, "energy_credit", 0.0f));
    }
    card.expires.set(getBool(row, index, "expires", false));
    // The table stores the opposite of the field: suspended = 1 becomes active = false.
    // addRFIDCard and editRFIDCard invert it again when they write.
    card.active.set(!getBool(row, index, "suspended", false));
    card.updated.set(getBool(row, index, "updated", true));
    card.card_technology.set(getStr(row, index, "card_technology", "uid_only"));
    card.desfire_version.set(getStr(row, index, "desfire_version", ""));
    return true;
}

// Creates the table if needed and then adds the columns that the CREATE statement does not list.
// uuid, sync_version, card_technology and desfire_version come from the second step alone, so a
// new database needs it as much as an old one. The other card queries name these columns and
// depend on this having succeeded.
zyl::ErrorE KESLDatabase::prepareRFIDTable() {
    LOG_DEBUG("[Database] Preparing RFID card table .. ");
    zyl::ErrorE result = detail::createTable(
        "CREATE TABLE IF NOT EXISTS rfid_cards (id INTEGER PRIMARY KEY AUTOINCREMENT,uid TEXT NOT NULL,name TEXT "
        "DEFAULT '',added_at INTEGER NOT NULL,expire_at INTEGER DEFAULT 0,last_use_at INTEGER DEFAULT "
        "0,last_session_energy INTEGER DEFAULT 0,overall_energy INTEGER DEFAULT 0,energy_credit INTEGER DEFAULT "
        "0,use_energy_credit INTEGER DEFAULT 0,expires INTEGER DEFAULT 0,suspended INTEGER DEFAULT 0,updated INTEGER "
        "DEFAULT 1);",
        "[Database] Could not execute RFID card table creation query [{}]", "[Database] Could not commit RFID card table [{}]");
    if (result != zyl::ErrorE::Ok) {
        return result;
    }
    zyl::String const table("rfid_cards");
    // The || chain stops at the first column that fails and leaves its error in `result`. Text
    // defaults carry their own SQL quotes inside the string, while numeric ones are passed as
    // numbers.
    if ((result = addColumnIfMissing(table, "energy_credit", 0UL)) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "use_energy_credit", 0UL)) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "expires", 0UL)) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "suspended", 0UL)) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "updated", 1UL)) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "uuid", zyl::String("''"))) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "sync_version", 0UL)) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "card_technology", zyl::String("'uid_only'"))) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "desfire_version", zyl::String("''"))) != zyl::ErrorE::Ok) {
        return result;
    }
    LOG_DEBUG("[Database] RFID card table prepared");
    return zyl::ErrorE::Ok;
}

// Gives 0 and Ok both when the database is missing and when the count query returns no row, so a
// caller cannot tell these from an empty table. Only a failed query shows up as an error.
zyl::ErrorE KESLDatabase::getRFIDCardCount(unsigned long& count) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    count = 0;
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    zyl::ErrorE const result = detail::readCount(SQLITE3_QUERY("SELECT COUNT(*) FROM rfid_cards;"),
                                                 "[Database] Could not execute RFID card count query [{}]", count);
    if (result == zyl::ErrorE::NotFound) {
        LOG_DEBUG("[Database] No data [{}]", detail::kEmpty);
        return zyl::ErrorE::Ok;
    }
    return result;
}

// Looks a card up by its exact uid. The uid column has no uniqueness constraint, so LIMIT 1
// settles for one row if several share it, whereas deleteRFIDCard removes them all.
zyl::ErrorE KESLDatabase::getRFIDCardByUID(zyl::String const& uid, kesl::rfid::RFIDCardData& card) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    SQLITE3_QUERY query(std::string(kCardColumns) + "WHERE uid = ? LIMIT 1;");
    query.add_binding(uid);
    return lookupCard(query, card);
}

zyl::ErrorE KESLDatabase::getRFIDCardByName(zyl::String const& name, kesl::rfid::RFIDCardData& card) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    // Both sides go through SQLite's LOWER, so the case of the letters does not matter but the
    // whole name has to match. searchRFIDCardsByName is the one that finds parts of a name.
    SQLITE3_QUERY query(std::string(kCardColumns) + "WHERE LOWER(name) = LOWER(?) LIMIT 1;");
    query.add_binding(name);
    return lookupCard(query, card);
}

zyl::ErrorE KESLDatabase::getRFIDCardByInternalId(kesl::cp::InternalId const& id, kesl::rfid::RFIDCardData& card) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::ExecutionError;
    }
    SQLITE3_QUERY query(std::string(kCardColumns) + "WHERE uuid = ? LIMIT 1;");
    query.add_binding(id.toString());
    return lookupCard(query, card);
}

zyl::ErrorE KESLDatabase::getRFIDCardList(std::vector<kesl::rfid::RFIDCardData>& out, unsigned long offset,
                                          unsigned long limit) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    out.clear();
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    SQLITE3_QUERY query(std::string(kCardColumns) + "LIMIT ? OFFSET ?;");
    query.add_binding(detail::rowCount(limit), detail::rowCount(offset));
    return listCards(query, out);
}

// Selects cards whose updated flag is 1 and remembers their raw rows in m_cardUploadSnapshot for
// markRFIDCardsAsSent. Each call replaces the snapshot, so ids from an earlier selection can no
// longer be marked unless this one picked them again. Without a database the result is an empty
// list and Ok.
zyl::ErrorE KESLDatabase::getRFIDCardListUpdate(unsigned long limit, std::vector<kesl::rfid::RFIDCardData>& out) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    out.clear();
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    m_cardUploadSnapshot.clear();
    SQLITE3_QUERY query(std::string(kCardColumns) + "WHERE updated = 1 LIMIT ?;");
    query.add_binding(dec(limit));
    return listCards(query, out, &m_cardUploadSnapshot);
}

// Clears the updated flag of cards that were sent, but only where the row still equals the one
// getRFIDCardListUpdate saw. If a card went out with overall_energy 5000 and updateRFIDCard has
// since written 5200, the rows differ, the flag stays 1 and the next selection picks the card
// again. Ids that are not in the snapshot are passed over, and the call still returns Ok.
zyl::ErrorE KESLDatabase::markRFIDCardsAsSent(std::vector<kesl::cp::InternalId> const& ids) {
    if (ids.empty()) {
        return zyl::ErrorE::Ok;
    }
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    constexpr char const* kMarkFailed = "[Database] Could not mark RFID cards as sent [{}]";
    // The rows are read again through kCardColumns, the list the snapshot was read with. Another
    // column set or order would make the comparison below fail for cards that did not change.
    SQLITE3_QUERY current(std::string(kCardColumns) + "WHERE uuid IN (" + detail::placeholders(ids.size()) + ");");
    for (kesl::cp::InternalId const& id : ids) {
        current.add_binding(id.toString());
    }
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(current, kMarkFailed, rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    // Only a row that is still as the selection saw it is what the cloud received.
    std::vector<uint32_t> unchanged;
    for (auto const& row : rows) {
        auto const id = kesl::cp::InternalId::fromString(getStr(row, index, "uuid", ""));
        if (!id.hasValue()) {
            continue;
        }
        auto const seen = m_cardUploadSnapshot.find(id->value());
        if (seen != m_cardUploadSnapshot.end() && seen->second == row) {
            unchanged.push_back(id->value());
        }
    }
    if (!unchanged.empty()) {
        // One statement: all of them or none
        SQLITE3_QUERY mark("UPDATE rfid_cards SET updated = 0 WHERE uuid IN (" +
                           detail::placeholders(unchanged.size()) + ");");
        for (uint32_t const id : unchanged) {
            mark.add_binding(kesl::cp::InternalId(id).toString());
        }
        zyl::ErrorE const result =
            detail::runAndCommit(mark, kMarkFailed, "[Database] Could not commit marking RFID cards as sent [{}]");
        if (result != zyl::ErrorE::Ok) {
            return result;
        }
        // Entries leave the snapshot only after the commit succeeded. After a failure they are
        // still there, so the same ids can be marked again in a later call.
        for (uint32_t const id : unchanged) {
            m_cardUploadSnapshot.erase(id);
        }
    }
    LOG_DEBUG("[Database] Marked {} of {} RFID cards as sent", unchanged.size(), ids.size());
    return zyl::ErrorE::Ok;
}

// Inserts a card under a freshly generated internal id; the internal_id inside `card` is not used.
// newId is assigned before the insert runs, so it means something only when the result is Ok. The
// row starts with updated = 1, which makes getRFIDCardListUpdate pick it up.
zyl::ErrorE KESLDatabase::addRFIDCard(kesl::rfid::RFIDCardData const& card, kesl::cp::InternalId& newId) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    newId = kesl::cp::InternalId::generate();
    SQLITE3_QUERY query(
        "INSERT INTO rfid_cards (uid, name, added_at, expire_at, last_use_at, last_session_energy, overall_energy, "
        "expires, suspended, updated, uuid, sync_version, card_technology, desfire_version) VALUES (?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?);");
    query.add_binding(card.uid.value(), card.name.value(), dec<long>(card.added_at.value()),
                      dec<long>(card.expire_at.value()), dec<long>(card.last_use_at.value()),
                      dec<unsigned long>(card.last_session_energy.value()),
                      dec<unsigned long>(card.overall_energy.value()), flag(card.expires.value()),
                      flag(!card.active.value()), "1", newId.toString(), dec<unsigned long>(card.sync_version.value()),
                      card.card_technology.value(), card.desfire_version.value());
    zyl::ErrorE const result = detail::runAndCommit(query, kCardQueryFailed, kCardCommitFailed);
    if (result == zyl::ErrorE::Ok) {
        LOG_INFO("[Database] Added RFID card [{}] with UUID [{}]", rfid::maskedUid(card.uid.value()), newId.toString());
    }
    return result;
}

// Writes the configurable fields of the cards with this uid and sets updated to 1 for the next
// upload. The usage values, last_use_at and the two energy columns, are left out, so an edit
// cannot overwrite what updateRFIDCard recorded in the meantime.
zyl::ErrorE KESLDatabase::editRFIDCard(zyl::String const& uid, kesl::rfid::RFIDCardConfig const& config) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    SQLITE3_QUERY query(
        "UPDATE rfid_cards SET name = ?, expire_at = ?, expires = ?, suspended = ?, updated = ?, sync_version = ? "
        "WHERE uid = ?;");
    query.add_binding(config.name.value(), dec<long>(config.expire_at.value()), flag(config.expires.value()),
                      flag(!config.active.value()), "1", dec<unsigned long>(config.sync_version.value()), uid);
    zyl::ErrorE const result = detail::runAndCommit(query, kCardQueryFailed, kCardCommitFailed);
    if (result == zyl::ErrorE::Ok) {
        LOG_INFO("[Database] Edited RFID card [{}]", rfid::maskedUid(uid));
    }
    return result;
}

// Counterpart of editRFIDCard: it writes the usage values and leaves name, expiry and suspension
// alone. The row is found by internal id instead of uid, so card.internal_id has to be set. The
// energies are stored as given and not added to the old ones, so the caller passes the new totals.
zyl::ErrorE KESLDatabase::updateRFIDCard(kesl::rfid::RFIDCardData const& card) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(
        "UPDATE rfid_cards SET last_use_at = ?, last_session_energy = ?, overall_energy = ?, updated = ? WHERE uuid = "
        "?;");
    query.add_binding(dec<long>(card.last_use_at.value()), dec<unsigned long>(card.last_session_energy.value()),
                      dec<unsigned long>(card.overall_energy.value()), "1", card.internal_id.value().toString());
    zyl::ErrorE const result = detail::runAndCommit(query, kCardQueryFailed, kCardCommitFailed);
    if (result == zyl::ErrorE::Ok) {
        LOG_INFO("[Database] Updated RFID card [{}]", rfid::maskedUid(card.uid.value()));
    }
    return result;
}

// For callers that do not need to know what was removed. It takes no lock itself because the
// overload it calls does.
zyl::ErrorE KESLDatabase::deleteRFIDCard(zyl::String const& uid) {
    std::vector<kesl::cp::InternalId> ids;
    unsigned long rows = 0;
    return deleteRFIDCard(uid, ids, rows);
}

zyl::ErrorE KESLDatabase::deleteRFIDCard(zyl::String const& uid, std::vector<kesl::cp::InternalId>& ids,
                                         unsigned long& rows) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    ids.clear();
    rows = 0;
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    // The ids are read before the delete, since they cannot be looked up afterwards. `ids` and
    // `rows` are filled only once the delete is committed and stay empty and 0 on failure.
    SQLITE3_QUERY select("SELECT uuid FROM rfid_cards WHERE uid = ?;");
    select.add_binding(uid);
    SQLite3Rows found;
    ColumnIndex index;
    if (!detail::runRead(select, kCardQueryFailed, found, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    SQLITE3_QUERY query("DELETE FROM rfid_cards WHERE uid = ?;");
    query.add_binding(uid);
    zyl::ErrorE const result = detail::runAndCommit(query, kCardQueryFailed, kCardCommitFailed);
    if (result != zyl::ErrorE::Ok) {
        return result;
    }
    // The same connection and lock: the rows read are the rows deleted.
    rows = found.size();
    // A row without a readable, non-zero id counts in `rows` but adds nothing to `ids`. Deleting
    // three rows of which one lacks such an id gives rows = 3 and two ids.
    for (auto const& row : found) {
        auto const id = kesl::cp::InternalId::fromString(getStr(row, index, "uuid", ""));
        if (id.hasValue() && id->value() != 0) {
            ids.push_back(*id);
        }
    }
    LOG_INFO("[Database] Deleted RFID card [{}]", rfid::maskedUid(uid));
    return zyl::ErrorE::Ok;
}

zyl::ErrorE KESLDatabase::isRFIDCardStored(zyl::String const& uid, bool& stored) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    stored = false;
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    SQLITE3_QUERY query("SELECT COUNT(*) FROM rfid_cards WHERE uid = ?;");
    query.add_binding(uid);
    unsigned long count = 0;
    zyl::ErrorE const result = detail::readCount(query, kCardQueryFailed, count);
    // Only a failed query is passed on. Any other result leaves the decision to `count`, which
    // stays 0 when no row was read, so the card is reported as not stored.
    if (result == zyl::ErrorE::ExecutionError) {
        return result;
    }
    stored = count != 0;
    return zyl::ErrorE::Ok;
}

zyl::ErrorE KESLDatabase::searchRFIDCardsByName(zyl::String const& text, unsigned long limit,
                                                std::vector<kesl::rfid::RFIDCardData>& out) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    out.clear();
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    // Only A to Z are folded, on both sides; the text matches as given, wildcards included.
    std::string pattern("%");
    // Wildcards in the text are escaped so that they match themselves. The text A_b% becomes the
    // pattern %a\_b\%%, where only the outer percent signs are wildcards. The backslash is escaped
    // too, because the query declares it as the escape character.
    for (char c : std::string(text.c_str(), text.length())) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    SQLITE3_QUERY query(std::string(kCardColumns) + "WHERE lower(name) LIKE ? ESCAPE '\\' ORDER BY id LIMIT ?;");
    query.add_binding(detail::toZyl(pattern), detail::rowCount(limit));
    return listCards(query, out);
}

// Answers two questions: `found` tells whether the uid is stored, `valid` whether the card may be
// used now. A suspended or expired card gives found = true and valid = false, and both come with
// Ok. Both start as false, so an early return or a failed query never reports a usable card.
zyl::ErrorE KESLDatabase::validateRFIDCard(zyl::String const& uid, bool& valid, bool& found) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    valid = false;
    found = false;
    if (detail::databaseMissing()) {
        return zyl::ErrorE::ExecutionError;
    }
    SQLITE3_QUERY query("SELECT * FROM rfid_cards WHERE uid = ?;");
    query.add_binding(uid);
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, kCardQueryFailed, rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (rows.empty()) {
        LOG_DEBUG("[Database] No matching RFID card found for UID [{}]", rfid::maskedUid(uid));
        return zyl::ErrorE::Ok;
    }
    found = true;
    SQLite3Row const& row = rows.front();
    long const expireAt = getNum<long>(row, index, "expire_at", 0);
    bool const expires = getBool(row, index, "expires", false);
    bool const suspended = getBool(row, index, "suspended", false);
    long const now = zyl::time::getUTCTimestamp().value();
    bool expired = false;
    if (expires) {
        // The expiry time counts only when the expires flag is set, and a time of 0 means no end.
        // The limit itself is already expired: with expire_at equal to `now` the card is refused.
        expired = expireAt != 0 && expireAt <= now;
        if (expired) {
            LOG_DEBUG("[Database] Expired RFID card found for UID [{}]", rfid::maskedUid(uid));
        } else {
            LOG_DEBUG("[Database] Valid RFID card found for UID [{}]", rfid::maskedUid(uid));
        }
    }
    if (suspended) {
        LOG_DEBUG("[Database] Suspended RFID card found for UID [{}]", rfid::maskedUid(uid));
    }
    valid = !expired && !suspended;
    return zyl::ErrorE::Ok;
}

}  // namespace kesl
