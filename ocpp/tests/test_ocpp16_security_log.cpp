// Security log store on a SQLite file in a scratch folder: the bound and its change across
// restarts, the CSV export read back by an RFC 4180 reader, its date bounds and how it opens
// its file, and logging from several threads while an export runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chargepoint/ocpp16/security/security_logs_database.h"
#include "database/database.h"
#include "scratch_dir.h"
#include "stdout_capture.h"
#include "support/ocpp16_config_doubles.h"

namespace fs = std::filesystem;
using ocpp::chargepoint::SecurityLogsDatabase;
using ocpp::types::DateTime;
using ocpp::types::Optional;

namespace {

using Rows = std::vector<std::vector<std::string>>;

/** RFC 4180 reader: fields within double quotes may hold commas, quotes (doubled) and line breaks */
Rows parseCsv(const std::string& text, bool& well_formed) {
    // Two flags carry the state: quoted is set inside a quoted field, after_quote from its closing
    // quote to the next separator. Malformed text clears well_formed but the reading goes on, so
    // the caller still gets the rows found.
    Rows rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool after_quote = false;
    well_formed = true;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if ((i + 1 < text.size()) && (text[i + 1] == '"')) {
                // A doubled quote stands for one; the extra step of i skips the second, which
                // would otherwise end the field.
                field += '"';
                i++;
            } else {
                quoted = false;
                after_quote = true;
            }
        } else if (c == '"') {
            // A quote may only open a field: ab"c" is malformed, as its field already holds text.
            if (!field.empty() || after_quote) {
                well_formed = false;
            }
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
            after_quote = false;
        } else if (c == '\n') {
            // Only a line feed ends a record. A carriage return outside quotes counts as field
            // text, so CR LF line ends in the export would show up in the last field.
            row.push_back(field);
            rows.push_back(row);
            row.clear();
            field.clear();
            after_quote = false;
        } else {
            if (after_quote) {
                well_formed = false;
            }
            field += c;
        }
    }
    // An open quote at the end of the text also means that the last record was cut off.
    if (quoted || !field.empty() || !row.empty()) {
        well_formed = false;  // no line end after the last record
    }
    return rows;
}

std::string readFile(const fs::path& path) {
    // Binary mode hands carriage returns and line feeds to the parser unchanged. A file that can't
    // be opened reads as empty text.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A store on a database file in a scratch folder. types() reads the table directly and exported()
// goes through the CSV file, so the tests can check what is kept apart from what is exported.
struct LogStore {
    explicit LogStore(unsigned int bound = 1000) {
        stack.set("SecurityLogMaxEntriesCount", std::to_string(bound));
        open();
    }
    // A void method of its own, since ASSERT_TRUE returns from the function it is in and can't be
    // used in a constructor. After a failed open, store stays null.
    void open() {
        ASSERT_TRUE(database.open(path().string()));
        store.reset(new SecurityLogsDatabase(stack, database));
        store->initDatabaseTable();
    }
    void reopen(unsigned int bound) {
        // The store goes before the database it works on is closed. The next open() uses the same
        // file, so the rows outlive the change of bound as they would a restart.
        store.reset();
        database.close();
        stack.set("SecurityLogMaxEntriesCount", std::to_string(bound));
        open();
    }
    fs::path path() const { return dir / "ocpp16.db"; }
    std::vector<std::string> types() {
        std::vector<std::string> list;
        // Ordered by id, the list shows the events in the order they were logged. A query that
        // fails gives an empty list.
        auto query = database.query("SELECT type FROM SecurityLogs ORDER BY id;");
        if (query && query->exec()) {
            for (bool row = query->hasRows(); row; row = query->next()) {
                list.push_back(query->getString(0));
            }
        }
        return list;
    }
    Rows exported(const Optional<DateTime>& from = Optional<DateTime>(), const Optional<DateTime>& to = Optional<DateTime>()) {
        const fs::path file = dir / "security_logs.csv";
        // EXPECT_TRUE rather than ASSERT_TRUE, as this method returns a value. Each call exports
        // over the file of the one before.
        EXPECT_TRUE(store->exportSecurityEvents(file.string(), from, to));
        bool well_formed = false;
        Rows rows = parseCsv(readFile(file), well_formed);
        EXPECT_TRUE(well_formed);
        return rows;
    }

    // Members are destroyed from the last to the first: the store, then the database, and the
    // folder with its file at the end. Keep this order.
    testdir::ScratchDir dir;
    ocpp16test::StackConfig stack;
    ocpp::database::Database database;
    std::unique_ptr<SecurityLogsDatabase> store;
};

}  // namespace

TEST(Ocpp16SecurityLog, KeepsTheNewestRowsOfTheBoundAcrossRestartsWithoutErrorLines) {
    // Declared before the store, so that lines printed while it opens are captured too.
    StdoutCapture output;
    LogStore log(3);
    for (int i = 1; i <= 5; i++) {
        ASSERT_TRUE(log.store->log("E" + std::to_string(i), "", false, DateTime(1000 + i)));
    }
    // Five events with a bound of 3: E1 and E2, the oldest, have made room.
    EXPECT_EQ(log.types(), (std::vector<std::string>{"E3", "E4", "E5"}));

    // Same bound: nothing changes; a larger bound keeps more from then on; a smaller one trims at once
    log.reopen(3);
    EXPECT_EQ(log.types(), (std::vector<std::string>{"E3", "E4", "E5"}));
    log.reopen(4);
    ASSERT_TRUE(log.store->log("E6", "", false, DateTime(1006)));
    ASSERT_TRUE(log.store->log("E7", "", false, DateTime(1007)));
    // E6 fills the fourth place, and E7 then pushes out E3.
    EXPECT_EQ(log.types(), (std::vector<std::string>{"E4", "E5", "E6", "E7"}));
    log.reopen(2);
    EXPECT_EQ(log.types(), (std::vector<std::string>{"E6", "E7"}));
    // Counted before the part with bound 0, so nothing its refused calls print can matter here.
    EXPECT_EQ(output.count("ERROR"), 0u) << output.text();

    // Bound 0: nothing is kept
    log.reopen(0);
    EXPECT_FALSE(log.store->log("E8", "", false, DateTime(1008)));
    EXPECT_FALSE(log.store->clear());
    // Bound 0 refuses both log() and clear(), and the rows stored under the bound of 2 stay in the
    // table.
    EXPECT_EQ(log.types(), (std::vector<std::string>{"E6", "E7"}));
}

TEST(Ocpp16SecurityLog, ExportQuotesFieldsAsRfc4180) {
    LogStore log;
    // Each message is a case of its own: plain, empty, or with a character that calls for quotes.
    // The last would read as a second record if its line break were written without them.
    const std::vector<std::string> messages = {"plain",          "a,b",  "say \"hi\"", "line\nbreak",
                                               "carriage\rreturn", "",     "\"", "x\r\n1700000000,Forged,row"};
    for (size_t i = 0; i < messages.size(); i++) {
        // The third argument alternates, yet the expected rows take no account of it: the export
        // has no column for it.
        ASSERT_TRUE(log.store->log("Type,With\"Comma", messages[i], (i % 2) == 0, DateTime(1700000000 + i)));
    }
    const Rows rows = log.exported();
    ASSERT_EQ(rows.size(), messages.size() + 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Timestamp", "Type", "Message"}));
    for (size_t i = 0; i < messages.size(); i++) {
        EXPECT_EQ(rows[i + 1], (std::vector<std::string>{std::to_string(1700000000 + i), "Type,With\"Comma", messages[i]}));
    }
    // Plain fields stay unquoted, as the header shows
    const std::string text = readFile(log.dir / "security_logs.csv");
    // The 39 characters are the 22 of the header, its line feed, ten digits, a comma, the opening
    // quote and the four letters of Type.
    EXPECT_EQ(text.compare(0, 39, "Timestamp,Type,Message\n1700000000,\"Type"), 0) << text;
}

TEST(Ocpp16SecurityLog, ExportKeepsTheEventsWithinBothBounds) {
    LogStore log;
    for (std::time_t t : {100, 200, 300, 400}) {
        ASSERT_TRUE(log.store->log("T" + std::to_string(t), "", false, DateTime(t)));
    }
    struct Case {
        Optional<DateTime> from;
        Optional<DateTime> to;
        std::vector<std::string> types;
    };
    // Both bounds are inclusive: 200 to 300 keeps T200 and T300, while 201 to 299 keeps nothing.
    // Bounds in reverse order are no error either, and give a file with the header alone.
    const std::vector<Case> cases = {
        {Optional<DateTime>(), Optional<DateTime>(), {"T100", "T200", "T300", "T400"}},
        {DateTime(200), Optional<DateTime>(), {"T200", "T300", "T400"}},
        {Optional<DateTime>(), DateTime(300), {"T100", "T200", "T300"}},
        {DateTime(200), DateTime(300), {"T200", "T300"}},
        {DateTime(201), DateTime(299), {}},
        {DateTime(400), DateTime(100), {}},
    };
    for (const auto& c : cases) {
        const Rows rows = log.exported(c.from, c.to);
        std::vector<std::string> types;
        // Row 0 is the header, so the events start at 1.
        for (size_t i = 1; i < rows.size(); i++) {
            types.push_back(rows[i][1]);
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(rows.at(0).at(0), "Timestamp");
    }
}

TEST(Ocpp16SecurityLog, ExportWritesOnlyAPrivateRegularFile) {
    StdoutCapture output;
    LogStore log;
    ASSERT_TRUE(log.store->log("T", "secret-looking", false, DateTime(100)));

    // A new file is created 0600; an existing one of another mode is emptied and made 0600
    const fs::path file = log.dir / "out.csv";
    ASSERT_TRUE(log.store->exportSecurityEvents(file.string(), Optional<DateTime>(), Optional<DateTime>()));
    struct stat info;
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    {
        // The inner block closes the stream, so the old content is on disk before the export runs.
        std::ofstream old(log.dir / "old.csv");
        old << "a much longer previous content that must go entirely\n";
    }
    ::chmod((log.dir / "old.csv").c_str(), 0644);
    ASSERT_TRUE(log.store->exportSecurityEvents((log.dir / "old.csv").string(), Optional<DateTime>(), Optional<DateTime>()));
    // The new content is shorter than the old, so a file that was overwritten without being
    // emptied would show a remainder here.
    EXPECT_EQ(readFile(log.dir / "old.csv"), "Timestamp,Type,Message\n100,T,secret-looking\n");
    ASSERT_EQ(::stat((log.dir / "old.csv").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A planted symbolic link (to an existing or a missing file), a FIFO or a folder is refused
    const fs::path victim = log.dir / "victim";
    {
        std::ofstream v(victim);
        v << "keep me";
    }
    fs::create_symlink(victim, log.dir / "link.csv");
    // An open that creates files and follows links would make the missing target, which the last
    // check of this test looks for.
    fs::create_symlink(log.dir / "missing", log.dir / "dangling.csv");
    // Nothing reads from this FIFO, so a plain blocking open for writing would hang the test
    // instead of failing.
    ASSERT_EQ(::mkfifo((log.dir / "fifo.csv").c_str(), 0600), 0);
    fs::create_directory(log.dir / "folder.csv");
    for (const char* name : {"link.csv", "dangling.csv", "fifo.csv", "folder.csv", "no/such/dir.csv"}) {
        const std::string path = (log.dir / name).string();
        EXPECT_FALSE(log.store->exportSecurityEvents(path, Optional<DateTime>(), Optional<DateTime>())) << name;
        EXPECT_EQ(output.count("Unable to create export file : " + path), 1u) << name;
    }
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_FALSE(fs::exists(log.dir / "missing"));
}

TEST(Ocpp16SecurityLog, ThreadsLogWhileAnExportRuns) {
    // The bound is far above the 800 events logged, so no row is trimmed and the final count is
    // exact.
    LogStore log(100000);
    constexpr int THREADS = 4;
    constexpr int EVENTS = 200;
    std::atomic<int> failures{0};
    std::atomic<bool> logging{true};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++) {
        // t is captured by value, since the loop changes it while the threads run; the rest is
        // shared by reference.
        writers.emplace_back([&, t] {
            for (int i = 0; i < EVENTS; i++) {
                // The comma and the quote in the message force quoting, so a row cut short by a
                // concurrent write would read as malformed.
                if (!log.store->log("T" + std::to_string(t), "m,\"" + std::to_string(i), false, DateTime(1000 + i))) {
                    failures++;
                }
            }
        });
    }
    std::thread exporter([&] {
        int exports = 0;
        // The second condition makes sure of one export even if the writers finish before this
        // thread starts.
        while (logging || (exports == 0)) {
            const fs::path file = log.dir / ("e" + std::to_string(exports++) + ".csv");
            if (!log.store->exportSecurityEvents(file.string(), Optional<DateTime>(), Optional<DateTime>())) {
                failures++;
            }
            bool well_formed = false;
            Rows rows = parseCsv(readFile(file), well_formed);
            if (!well_formed) {
                failures++;
            }
        }
    });
    for (auto& writer : writers) {
        writer.join();
    }
    // Cleared only once all writers are joined, so exports go on for as long as events are logged.
    logging = false;
    exporter.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads times 200 events plus the header make 801 rows.
    EXPECT_EQ(log.exported().size(), static_cast<size_t>(THREADS * EVENTS + 1));
}
