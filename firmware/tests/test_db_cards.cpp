/*
 * Checks the card store of KESLDatabase from two sides: what its methods write is read back with
 * plain SQL, and rows written with plain SQL are read through its methods. Most tests share a
 * fixture with an open database and put their cards in through add(), which returns the id given
 * by the store. The updated column links several of them: storing a card, editing it and booking a
 * use set it to 1, and the tests clear it by SQL first to see that. The last test closes the
 * database and fixes the results that the calls give then.
 */
#include <gtest/gtest.h>

#include "db_test_support.h"
#include "zyl/time.h"

using kesl::rfid::RFIDCardConfig;
using kesl::rfid::RFIDCardData;
using zyl::ErrorE;

namespace {

// Gives the fields values that differ from one another, so that two swapped columns show up when
// the card is read back. The id, the active flag and the expiry are left unset, which leaves them
// to the store.
RFIDCardData makeCard(char const* uid, char const* name) {
    RFIDCardData card;
    card.uid.set(zyl::String(uid));
    card.name.set(zyl::String(name));
    card.added_at.set(1700000000000L);
    card.last_use_at.set(1700000500000L);
    card.last_session_energy.set(1234UL);
    card.overall_energy.set(98765UL);
    card.sync_version.set(17UL);
    card.card_technology.set(zyl::String("desfire"));
    card.desfire_version.set(zyl::String("EV3"));
    return card;
}

class CardStoreTest : public dbtest::DatabaseTest {
protected:
    // Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
    // test goes on with the id as it is.
    kesl::cp::InternalId add(RFIDCardData const& card) {
        kesl::cp::InternalId id;
        EXPECT_EQ(db().addRFIDCard(card, id), ErrorE::Ok);
        return id;
    }
};

TEST_F(CardStoreTest, AddedCardReadsBackByEveryKey) {
    testlog::LogCapture log;
    RFIDCardData const card = makeCard("04AABBCC", "Fleet van");
    kesl::cp::InternalId const id = add(card);
    EXPECT_NE(id.value(), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "[Database] Added RFID card [****BBCC] with UUID [" + std::string(id.toString().c_str()) + "]"));
    // None of these columns was set on the card, so the values come from addRFIDCard(): a new card
    // is marked as changed and is neither suspended nor expiring.
    EXPECT_EQ(dbtest::query("SELECT updated, energy_credit, use_energy_credit, suspended, expires FROM rfid_cards;"),
              (SQLite3Rows{{"1", "0", "0", "0", "0"}}));

    auto check = [&](RFIDCardData const& read) {
        EXPECT_EQ(read.internal_id.value(), id);
        EXPECT_EQ(read.uid.value(), "04AABBCC");
        EXPECT_EQ(read.name.value(), "Fleet van");
        EXPECT_EQ(read.added_at.value(), 1700000000000L);
        EXPECT_EQ(read.last_use_at.value(), 1700000500000L);
        EXPECT_EQ(read.last_session_energy.value(), 1234u);
        EXPECT_EQ(read.overall_energy.value(), 98765u);
        EXPECT_EQ(read.sync_version.value(), 17u);
        // The table holds the opposite, a suspended column, which is 0 here. Setting active to
        // false in an edit stores suspended as 1.
        EXPECT_TRUE(read.active.value());
        EXPECT_FALSE(read.expires.value());
        EXPECT_TRUE(read.updated.value());
        EXPECT_EQ(read.card_technology.value(), "desfire");
        EXPECT_EQ(read.desfire_version.value(), "EV3");
    };
    RFIDCardData byUid;
    ASSERT_EQ(db().getRFIDCardByUID("04AABBCC", byUid), ErrorE::Ok);
    check(byUid);
    RFIDCardData byName;
    ASSERT_EQ(db().getRFIDCardByName("FLEET VAN", byName), ErrorE::Ok);
    check(byName);
    RFIDCardData byId;
    ASSERT_EQ(db().getRFIDCardByInternalId(id, byId), ErrorE::Ok);
    check(byId);
}

TEST_F(CardStoreTest, LookupMatching) {
    add(makeCard("04AABBCC", "straße"));
    struct Case {
        // Exactly one of uid and name is set in a case, and the null one decides which lookup
        // runs.
        char const* uid;
        char const* name;
        ErrorE result;
    };
    Case const cases[] = {
        {"04AABBCC", nullptr, ErrorE::Ok},
        {"04aabbcc", nullptr, ErrorE::NotFound},  // UIDs compare exactly
        {"04AABBC", nullptr, ErrorE::NotFound},
        {nullptr, "STRAßE", ErrorE::Ok},          // ASCII letters fold
        {nullptr, "STRASSE", ErrorE::NotFound},
        {nullptr, "Straße", ErrorE::Ok},
        {nullptr, "' OR '1'='1", ErrorE::NotFound},  // a value, never SQL
    };
    for (auto const& c : cases) {
        RFIDCardData card;
        if (c.uid != nullptr) {
            SCOPED_TRACE(c.uid);
            EXPECT_EQ(db().getRFIDCardByUID(c.uid, card), c.result);
        } else {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(db().getRFIDCardByName(c.name, card), c.result);
        }
    }
    RFIDCardData card;
    EXPECT_EQ(db().getRFIDCardByName("STRÄßE", card), ErrorE::NotFound);
    EXPECT_EQ(db().getRFIDCardByInternalId(kesl::cp::InternalId(1), card), ErrorE::NotFound);
}

TEST_F(CardStoreTest, NonAsciiCaseDoesNotFold) {
    add(makeCard("01", "ärger"));
    RFIDCardData card;
    EXPECT_EQ(db().getRFIDCardByName("ÄRGER", card), ErrorE::NotFound);
    // Matches because only the ASCII letters after the unchanged ä differ in case. Ä against ä
    // above is a different letter to the comparison.
    EXPECT_EQ(db().getRFIDCardByName("äRGER", card), ErrorE::Ok);
}

TEST_F(CardStoreTest, ListsAndPages) {
    for (int i = 0; i < 15; ++i) {
        add(makeCard(("UID" + std::to_string(i)).c_str(), ("card " + std::to_string(i)).c_str()));
    }
    // A row without id (as older versions wrote it) is skipped by the lists.
    dbtest::exec("INSERT INTO rfid_cards (uid, added_at) VALUES ('OLD', 0);");
    struct Case {
        unsigned long offset;
        unsigned long limit;
        std::vector<std::string> uids;
    };
    // The expected order is that of insertion, not of the text: sorted as text, UID10 would follow
    // UID1 and the page at offset 10 would begin with UID5. Offsets at or past the end give an
    // empty list and still Ok.
    Case const cases[] = {
        {10, 5, {"UID10", "UID11", "UID12", "UID13", "UID14"}},
        {0, 2, {"UID0", "UID1"}},
        {14, 10, {"UID14"}},
        {16, 10, {}},
        {100, 10, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<RFIDCardData> out(3);  // cleared first
        EXPECT_EQ(db().getRFIDCardList(out, c.offset, c.limit), ErrorE::Ok);
        std::vector<std::string> uids;
        for (auto const& card : out) {
            uids.push_back(card.uid.value().c_str());
        }
        EXPECT_EQ(uids, c.uids);
    }
    unsigned long count = 0;
    EXPECT_EQ(db().getRFIDCardCount(count), ErrorE::Ok);
    // The count takes in the row without id that the lists leave out, 15 + 1 = 16, so it can be
    // larger than what paging through the lists returns.
    EXPECT_EQ(count, 16u);

    // Clears the mark on every card but two. OLD is left as it was inserted, and the list of
    // changes must not name it.
    dbtest::exec("UPDATE rfid_cards SET updated = 0 WHERE uid NOT IN ('UID3', 'UID7', 'OLD');");
    std::vector<RFIDCardData> changed;
    EXPECT_EQ(db().getRFIDCardListUpdate(10, changed), ErrorE::Ok);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].uid.value(), "UID3");
    EXPECT_EQ(changed[1].uid.value(), "UID7");
}

TEST_F(CardStoreTest, EditUpdateDelete) {
    kesl::cp::InternalId const id = add(makeCard("C1", "first"));
    // Cleared so that the 1 found after the edit can only come from editRFIDCard().
    dbtest::exec("UPDATE rfid_cards SET updated = 0;");

    RFIDCardConfig config;
    config.name.set(zyl::String("renamed"));
    config.expire_at.set(1800000000000L);
    config.expires.set(true);
    config.active.set(false);
    config.sync_version.set(42UL);
    EXPECT_EQ(db().editRFIDCard("C1", config), ErrorE::Ok);
    EXPECT_EQ(dbtest::query("SELECT name, expire_at, expires, suspended, updated, sync_version FROM rfid_cards;"),
              (SQLite3Rows{{"renamed", "1800000000000", "1", "1", "1", "42"}}));
    // An unknown UID changes nothing and is still Ok, so a caller cannot tell from the result
    // whether a card was edited. deleteRFIDCard() below behaves the same.
    EXPECT_EQ(db().editRFIDCard("NOPE", config), ErrorE::Ok);

    dbtest::exec("UPDATE rfid_cards SET updated = 0;");
    // Carries only the usage figures and no name. The name renamed in the check below shows that
    // updateRFIDCard() leaves the other card data alone.
    RFIDCardData usage;
    usage.internal_id.set(id);
    usage.uid.set(zyl::String("C1"));
    usage.last_use_at.set(1750000000000L);
    usage.last_session_energy.set(5000UL);
    usage.overall_energy.set(100000UL);
    EXPECT_EQ(db().updateRFIDCard(usage), ErrorE::Ok);
    EXPECT_EQ(dbtest::query("SELECT last_use_at, last_session_energy, overall_energy, updated, name FROM rfid_cards;"),
              (SQLite3Rows{{"1750000000000", "5000", "100000", "1", "renamed"}}));

    EXPECT_EQ(db().deleteRFIDCard("NOPE"), ErrorE::Ok);
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM rfid_cards;"), "1");
    EXPECT_EQ(db().deleteRFIDCard("C1"), ErrorE::Ok);
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM rfid_cards;"), "0");
}

TEST_F(CardStoreTest, Validation) {
    long const now = zyl::time::getUTCTimestamp().value();
    struct Case {
        char const* uid;
        long expireAt;
        bool expires;
        bool suspended;
        bool valid;
    };
    Case const cases[] = {
        {"V1", 0, false, false, true},
        {"V2", now - 1000, false, false, true},      // expiry not applied
        {"V3", now, true, false, false},             // an expiry exactly now counts as expired
        {"V4", now - 1000, true, false, false},
        {"V5", now + 3600000, true, false, true},
        {"V6", 0, true, false, true},                // expiry 0 means none
        {"V7", 0, false, true, false},
        {"V8", now + 3600000, true, true, false},
    };
    // These rows are written without an id, which the lists would skip. Validation goes by the UID
    // and finds them all the same.
    for (auto const& c : cases) {
        dbtest::exec("INSERT INTO rfid_cards (uid, added_at, expire_at, expires, suspended) VALUES (?, 0, ?, ?, ?);",
                     {c.uid, std::to_string(c.expireAt), c.expires ? "1" : "0", c.suspended ? "1" : "0"});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.uid);
        // Starts as the opposite of the expected answer, so a call that left it unwritten would
        // fail the check.
        bool valid = !c.valid;
        bool found = false;
        EXPECT_EQ(db().validateRFIDCard(c.uid, valid, found), ErrorE::Ok);
        EXPECT_TRUE(found);
        EXPECT_EQ(valid, c.valid);
    }
    // Both start as true, because an unknown card must actively be reported as neither valid nor
    // found, with Ok as the result.
    bool valid = true;
    bool found = true;
    EXPECT_EQ(db().validateRFIDCard("UNKNOWN", valid, found), ErrorE::Ok);
    EXPECT_FALSE(valid);
    EXPECT_FALSE(found);
}

TEST_F(CardStoreTest, RowWithBadIdIsRefusedByLookups) {
    struct Case {
        char const* uuid;
        bool readable;
    };
    // An id has to be a whole decimal number that fits: empty text, trailing letters and a minus
    // sign are refused, and so is 4294967296, which is 2^32 and one past the largest unsigned
    // 32-bit value. The row exists, so the lookup answers ExecutionError and not NotFound.
    Case const cases[] = {{"", false}, {"12x", false}, {"4294967296", false}, {"-3", false}, {"77", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.uuid);
        dbtest::exec("DELETE FROM rfid_cards;");
        dbtest::exec("INSERT INTO rfid_cards (uid, added_at, uuid) VALUES ('B', 0, ?);", {c.uuid});
        RFIDCardData card;
        EXPECT_EQ(db().getRFIDCardByUID("B", card), c.readable ? ErrorE::Ok : ErrorE::ExecutionError);
        if (c.readable) {
            EXPECT_EQ(card.internal_id.value().value(), 77u);
            // The id read from storage is reserved: generate() never hands it out.
            zyl::LockGuard<zyl::Mutex> lock(kesl::cp::InternalId::registryMutex());
            // The registry is shared by the whole process, so it is read with its mutex held.
            EXPECT_EQ(kesl::cp::InternalId::registry().count(kesl::cp::InternalId(77)), 1u);
        } else {
            EXPECT_EQ(card.uid.value(), "");  // untouched
        }
    }
}

// Uses no fixture, since that would supply an open database. The results are not uniform and
// callers have to know it: counting gives Ok with 0, the lookup by id and the validation give
// ExecutionError, and the other calls DeviceNotReadyForOperation.
TEST(CardStoreClosed, NotOpenResults) {
    dbtest::closeDatabase();
    auto& db = kesl::KESLDatabase::instance();
    unsigned long count = 5;
    EXPECT_EQ(db.getRFIDCardCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 0u);
    RFIDCardData card;
    EXPECT_EQ(db.getRFIDCardByUID("x", card), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(db.getRFIDCardByName("x", card), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(db.getRFIDCardByInternalId(kesl::cp::InternalId(3), card), ErrorE::ExecutionError);
    std::vector<RFIDCardData> cards(1);
    EXPECT_EQ(db.getRFIDCardList(cards, 0, 10), ErrorE::DeviceNotReadyForOperation);
    EXPECT_TRUE(cards.empty());
    EXPECT_EQ(db.searchRFIDCardsByName("", 10, cards), ErrorE::DeviceNotReadyForOperation);
    kesl::cp::InternalId id(9);
    EXPECT_EQ(db.addRFIDCard(card, id), ErrorE::DeviceNotReadyForOperation);
    // A failed add leaves the caller's id as it was, while the list and the flags below are reset.
    EXPECT_EQ(id.value(), 9u);
    EXPECT_EQ(db.editRFIDCard("x", kesl::rfid::RFIDCardConfig()), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(db.deleteRFIDCard("x"), ErrorE::DeviceNotReadyForOperation);
    bool stored = true;
    EXPECT_EQ(db.isRFIDCardStored("x", stored), ErrorE::DeviceNotReadyForOperation);
    EXPECT_FALSE(stored);
    bool valid = true;
    bool found = true;
    EXPECT_EQ(db.validateRFIDCard("x", valid, found), ErrorE::ExecutionError);
    EXPECT_FALSE(valid);
    EXPECT_FALSE(found);
}

}  // namespace
