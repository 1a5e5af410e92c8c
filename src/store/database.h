// A thin RAII wrapper over one SQLite connection: open with the program's settings, prepared statements
// whose values are always bound (never spliced into the SQL text), typed column reads that never throw.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vn::store {

enum class Step { row, done, error };

// The codes the store's failures carry to the page, the log and the start-up's error, as they always have:
// "Speicher" for a store that cannot be opened or a write its caller reports as the store's, "sqlite" for
// a statement of the engine that failed.
inline constexpr std::string_view kStoreCode = "Speicher";
inline constexpr std::string_view kEngineCode = "sqlite";
inline std::unexpected<Error> store_failure(std::string message) {
    return fail_coded(ErrorKind::store, kStoreCode, std::move(message));
}
inline Error engine_error(std::string message) { return Error(ErrorKind::store, kEngineCode, std::move(message)); }
inline std::unexpected<Error> engine_failure(std::string message) { return std::unexpected(engine_error(std::move(message))); }

// A test seam in the manner of fault-injecting harnesses: the armed connection fails its Nth prepare,
// step or commit as a full disk or a lost lock would, so that every caller's error path can be driven.
struct FaultPlan {
    enum class Op { prepare, step, commit };
    FaultPlan(Op op, int nth, bool from_then_on = false, std::string sql = {})
        : op(op), nth(nth), from_then_on(from_then_on), sql(std::move(sql)) {}
    Op op = Op::step;
    int nth = 1;                // counted from arming: 1 fails the next one
    bool from_then_on = false;  // every later one fails as well (a disk that stays full)
    std::string sql;            // when not empty, only operations of statements whose text holds it count
};
struct Faults;  // the armed plan and its counter, shared by a connection and its statements

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<Faults> faults = {})
        : db_(db), stmt_(stmt), faults_(std::move(faults)) {}
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1 (?1, ?2 ...). A failed bind makes the next step fail.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind_blob(int index, ByteView data);
    // The bytes bound where they are, not copied: they must stay until the statement is bound again or
    // ends (a reset keeps its bindings).
    Statement& bind_blob_borrowed(int index, ByteView data);
    Statement& bind(int index, std::int64_t number);
    Statement& bind_null(int index);

    Step step();
    // Runs the statement to its end; true when every step succeeded.
    bool run();
    // run, with the failure as an engine_error of the engine's text.
    [[nodiscard]] Status execute();
    // The last step's failure as execute gives it.
    Error failure() const;
    // Ends a statement not run to its end, so that it holds nothing of the connection any more.
    void reset();
    // reset, and every parameter bound to NULL again: nothing borrowed stays bound.
    void reset_and_unbind();
    int result_code() const { return last_; }

    // Column reads of the current row; none when the column is null or of another type.
    std::optional<std::string> text(int column) const;
    std::optional<Bytes> blob(int column) const;  // text columns read as their bytes too
    std::optional<std::int64_t> integer(int column) const;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<Faults> faults_;
    bool bind_failed_ = false;
    int last_ = 0;
};

class Database {
public:
    // Opens or creates the file: read-write, URI names, no per-connection engine mutex, extended result
    // codes; busy timeout 5000 ms, synchronous FULL, foreign keys on. Fails with kStoreCode and the
    // engine's text. Tests only: `fault` is armed before the connection's first statement.
    static Result<Database> open(const std::filesystem::path& path, std::optional<FaultPlan> fault = std::nullopt);

    Database() = default;
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Result<Statement> prepare(std::string_view sql);
    // The statement of this text prepared on its first use and kept with the connection, for statements
    // run on every write: handed out reset, its parameters unbound. Valid until the connection ends; used
    // under the connection's lock like the connection itself.
    Result<Statement*> kept(std::string_view sql);
    // Runs a batch of statements without parameters; stops at the first failing one.
    Status exec(std::string_view sql);
    // Prepares, binds nothing, runs: for single fixed statements.
    bool run(std::string_view sql) { return exec(sql).has_value(); }

    int changes() const;
    std::string error_text() const;
    int error_code() const;  // the extended code of the last failure
    // Whether a transaction is open: a failing statement may have ended it (a full disk, a lost lock).
    bool in_transaction() const;
    sqlite3* handle() const { return db_; }

    // Tests only: arms the plan (replacing an armed one) or disarms it; whether the armed plan has
    // failed an operation yet.
    void arm_fault(FaultPlan plan);
    void disarm_fault();
    bool fault_fired() const;

private:
    explicit Database(sqlite3* db);
    sqlite3* db_ = nullptr;
    // Made with the connection, so that statements kept from before a plan is armed see it too.
    std::shared_ptr<Faults> faults_;
    std::vector<std::pair<std::string, std::unique_ptr<Statement>>> kept_;
};

// Runs `body` (giving a Status) between "begin immediate" and "commit"; when either fails the transaction
// is rolled back, so that nothing of it stays.
template <class Body>
Status in_transaction(Database& db, Body&& body) {
    if (auto s = db.exec("begin immediate"); !s) return s;
    Status done = body();
    if (done) done = db.exec("commit");
    if (!done) (void)db.exec("rollback");  // nothing to undo when the failed commit ended it already
    return done;
}

// True for the codes that mean another connection holds the lock.
bool is_busy_code(int code);

}  // namespace vn::store
